// The updater's commands on the wire: the command frame under ID 0x7B and
// the payloads of every command.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "link/frame_codec.h"
#include "protocol/messages.h"
#include "varnok_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BuildFrame, PutsTheCommandIdFirstAndReturnsTheFrameLength) {
  const Bytes erase = {0x40, 0x03, 0x00, 0x11, 0x80};  // erase block 0
  std::array<uint8_t, kFrameBufferSize> out{};
  const std::size_t length = BuildFrame(out, erase.data(), erase.size());
  // Flag, ID 0x7B, the five command bytes, the check low byte first, flag: ten bytes, none of
  // which needed stuffing.
  const Bytes expected = {0x7E, 0x7B, 0x40, 0x03, 0x00, 0x11, 0x80, 0x14, 0x05, 0x7E};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);
}

TEST(BuildFrame, RefusesAnOutputThatCouldNotHoldTheWorstCase) {
  const Bytes body(131, kFlagByte);  // every byte stuffed
  const std::size_t worst = 2 * (body.size() + 1 + 2) + 2;
  std::vector<uint8_t> out(worst + 8, 0xAA);
  // The worst case is 2 * (131 + 1 + 2) + 2 = 270: body, ID and check all stuffed, plus two flags.
  // The refusal goes by that bound and not by the real length: the ID 0x7B needs no stuffing, so
  // this frame takes at most 269 bytes and would have fitted.
  EXPECT_EQ(BuildFrame(std::span(out.data(), worst - 1), body.data(), body.size()), 0u);
  EXPECT_EQ(out[0], 0xAA) << "nothing written when refused";
  const std::size_t length = BuildFrame(std::span(out.data(), worst), body.data(), body.size());
  EXPECT_GT(length, 0u);
  EXPECT_LE(length, worst);
  EXPECT_EQ(out[worst], 0xAA);
  EXPECT_EQ(out[length - 1], kFlagByte);
}

TEST(Payloads, AddressesGoHighByteFirstAndCountsAfterThem) {
  EXPECT_EQ(ErasePayload(0x1180), (std::array<uint8_t, 2>{0x11, 0x80}));
  EXPECT_EQ(ErasePayload(0x1FC0), (std::array<uint8_t, 2>{0x1F, 0xC0}));
  EXPECT_EQ(ReadChunkPayload(0x1FD8, 65), (std::array<uint8_t, 3>{0x1F, 0xD8, 65}));

  std::array<uint8_t, 3 + kMaxChunkBytes> write{};
  const Bytes data = {0xDE, 0xAD, 0xBE};
  ASSERT_EQ(WriteChunkPayload(write, 0x1188, data), 6u);
  EXPECT_EQ(Bytes(write.begin(), write.begin() + 6), (Bytes{0x11, 0x88, 3, 0xDE, 0xAD, 0xBE}));
  const Bytes full(kMaxChunkBytes + 5, 0x42);  // more than a chunk holds: cut at 128
  // Returns 131: two address bytes, the count and 128 data bytes. The count byte is cut along with
  // the data.
  ASSERT_EQ(WriteChunkPayload(write, 0x1180, full), 3 + kMaxChunkBytes);
  EXPECT_EQ(write[2], kMaxChunkBytes);
}

TEST(Payloads, ConfirmCarriesTheSizeInThreeBytesAndTheChecksumAndResetSwapsInTheKey) {
  const ConfirmPayload confirm = MakeConfirmPayload(58817, 0x93B1);
  // 58817 is 0x00E5C1, sent high byte first, as is the checksum. The reset payload differs only in
  // its first two bytes, where the key replaces 0x01, 0x80.
  EXPECT_EQ(confirm, (ConfirmPayload{0x01, 0x80, 0x00, 0xE5, 0xC1, 0x93, 0xB1}));
  const ConfirmPayload reset = MakeResetPayload(58817, 0x93B1);
  EXPECT_EQ(reset, (ConfirmPayload{kResetKey[0], kResetKey[1], 0x00, 0xE5, 0xC1, 0x93, 0xB1}));
}

}  // namespace
