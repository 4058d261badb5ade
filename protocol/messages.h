// The updater's side of the wire: message IDs, the receiver's sub-codes and
// statuses, the command codes and their payloads, and the framing of a
// command. Every part of the updater (and the benchmark) builds its commands
// here; the simulated receiver keeps constants of its own on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kHostCommandId = 0x7B;    // message ID of the updater's commands
constexpr uint8_t kVendorMessageId = 0x7C;  // message ID of the receiver's own messages

// Vendor message sub-codes.
constexpr uint8_t kSubInfoRecords = 3;
constexpr uint8_t kSubReadChunkReply = 60;
constexpr uint8_t kSubCommandReply = 61;
constexpr uint8_t kSubAck = 80;
constexpr uint8_t kSubNack = 88;

// Command reply statuses.
constexpr uint8_t kStatusSuccess = 0x11;
constexpr uint8_t kStatusChecksumFailure = 0xEE;

// Command codes.
constexpr uint8_t kCmdWriteChunk = 60;
constexpr uint8_t kCmdReadChunk = 62;
constexpr uint8_t kCmdConfirm = 63;  // confirm image, and with the reset key, reset
constexpr uint8_t kCmdEraseBlock = 64;

constexpr std::size_t kCommandBufferSize = 256;  // code, length, value, payload
constexpr std::size_t kMaxPayload = kCommandBufferSize - 3;
constexpr std::size_t kMaxChunkBytes = 128;  // image bytes one write or read chunk carries
// The outgoing frame buffer: the worst case (every byte stuffed) of the
// largest command sent, a write chunk of 134 message bytes, is 275.
constexpr std::size_t kFrameBufferSize = 510;

// Frames a host command whose body is message[0..length) under message ID
// 0x7B. Returns the frame's length, or 0 if it might not fit out.
std::size_t BuildFrame(std::span<uint8_t> out, const uint8_t* message, std::size_t length);

// The one place a command is laid out: code, payload length + 1, value and
// payload in `message`, then framed into `out` with BuildFrame. Returns the
// frame's length, or 0 when the payload does not fit the message or the
// frame might not fit `out`.
std::size_t FrameCommand(std::span<uint8_t> out, std::span<uint8_t, kCommandBufferSize> message, uint8_t code,
                         uint8_t value, std::span<const uint8_t> payload);

// The payloads, addresses being 16-bit values in 16-byte units.
std::array<uint8_t, 2> ErasePayload(uint16_t address);
std::array<uint8_t, 3> ReadChunkPayload(uint16_t address, uint8_t count);
// Address, count and data (1 to kMaxChunkBytes bytes); returns the payload's length.
std::size_t WriteChunkPayload(std::span<uint8_t, 3 + kMaxChunkBytes> out, uint16_t address,
                              std::span<const uint8_t> data);
// The confirm: 01 80, the image size in three bytes and its checksum, high
// bytes first. The reset is the same with the reset key in place of 01 80.
using ConfirmPayload = std::array<uint8_t, 7>;
ConfirmPayload MakeConfirmPayload(std::size_t imageSize, uint16_t checksum);
ConfirmPayload MakeResetPayload(std::size_t imageSize, uint16_t checksum);
