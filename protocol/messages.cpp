// The updater's commands: their framing under ID 0x7B and their payloads.
#include "protocol/messages.h"

#include <cstring>

#include "link/frame_codec.h"
#include "varnok_settings.h"

namespace {

constexpr uint8_t kConfirmKey[2] = {0x01, 0x80};

}  // namespace

std::size_t BuildFrame(std::span<uint8_t> out, const uint8_t* message, std::size_t length) {
  return FrameParts(out, &kHostCommandId, 1, message, length);
}

std::size_t FrameCommand(std::span<uint8_t> out, std::span<uint8_t, kCommandBufferSize> message, uint8_t code,
                         uint8_t value, std::span<const uint8_t> payload) {
  // The limit is 253, so the three header bytes and the payload fill at most the 256 bytes of
  // message; a longer payload is refused before anything is written.
  if (payload.size() > kMaxPayload) return 0;
  message[0] = code;
  // The length counts the value byte too: a two-byte erase payload gives 3, and the largest
  // payload gives 254, which still fits a byte.
  message[1] = static_cast<uint8_t>(payload.size() + 1);
  message[2] = value;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(message.data() + 3, payload.data(), payload.size());
  return BuildFrame(out, message.data(), payload.size() + 3);
}

std::array<uint8_t, 2> ErasePayload(uint16_t address) {
  return {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

std::array<uint8_t, 3> ReadChunkPayload(uint16_t address, uint8_t count) {
  return {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), count};
}

std::size_t WriteChunkPayload(std::span<uint8_t, 3 + kMaxChunkBytes> out, uint16_t address,
                              std::span<const uint8_t> data) {
  // Data past 128 bytes are cut without an error, and the count byte matches what is copied; a
  // full chunk returns 131.
  const std::size_t k = data.size() < kMaxChunkBytes ? data.size() : kMaxChunkBytes;
  out[0] = static_cast<uint8_t>(address >> 8);
  out[1] = static_cast<uint8_t>(address);
  out[2] = static_cast<uint8_t>(k);
  if (k > 0) std::memcpy(out.data() + 3, data.data(), k);
  return k + 3;
}

ConfirmPayload MakeConfirmPayload(std::size_t imageSize, uint16_t checksum) {
  // Size bits above the low 24 are dropped: 0x012345 goes out as 01 23 45.
  return {kConfirmKey[0],
          kConfirmKey[1],
          static_cast<uint8_t>(imageSize >> 16),
          static_cast<uint8_t>(imageSize >> 8),
          static_cast<uint8_t>(imageSize),
          static_cast<uint8_t>(checksum >> 8),
          static_cast<uint8_t>(checksum)};
}

ConfirmPayload MakeResetPayload(std::size_t imageSize, uint16_t checksum) {
  ConfirmPayload payload = MakeConfirmPayload(imageSize, checksum);
  payload[0] = kResetKey[0];
  payload[1] = kResetKey[1];
  return payload;
}
