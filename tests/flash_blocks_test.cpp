// Flash block operations against a receiver played by hand on a
// pseudo-terminal: the flash map, the erase, write-chunk and read-chunk
// payloads, and how a block's read-back is judged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "support/attempt_timeouts.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "update/flash_blocks.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// MapPortToPeer ties this number to the pseudo-terminal in SetUp, so OpenCurrentPort(kPort)
// reaches the test's peer.
constexpr int kPort = 9;
constexpr int kLastBlock = 57;
// The image ends inside block 57: three full chunks of 128 bytes and one of 65 make 449. The short
// last chunk is why the write and verify cases favour this block.
constexpr std::size_t kLastBlockBytes = 449;

struct AddressCase {
  int block;
  int chunk;
  // Byte address divided by 16, which lets an address above 0xFFFF fit two bytes: 0x1FF80 is held
  // as 0x1FF8.
  uint16_t address;
};

TEST(FlashAddress16, CountsSixteenByteUnitsFromTheWindowAt0x11800) {
  const AddressCase cases[] = {
      {0, 0, 0x1180},  {0, 1, 0x1188},  {0, 7, 0x11B8},  {10, 3, 0x1418},
      {57, 0, 0x1FC0}, {57, 3, 0x1FD8}, {57, 7, 0x1FF8},  // the window's last chunk, up to 0x1FFFF
  };
  for (const AddressCase& c : cases)
    EXPECT_EQ(FlashAddress16(c.block, c.chunk), c.address) << "block " << c.block << " chunk " << c.chunk;
}

// Image offset of the chunk a command addresses.
std::size_t ImageOffset(const Bytes& command) {
  // Bytes 4 and 5 carry the address high byte first; the shift by 4 turns units back into bytes.
  // For block 57, 0x1FC0 becomes 0x1FC00, and less the window start 0x11800 that is offset 0xE400,
  // or 57 * 1024.
  const uint32_t address = static_cast<uint32_t>(command[4] << 8 | command[5]) << 4;
  return address - (kFlashBase + kFirstBlockOffset);
}

// Each test calls one block operation on the test's thread while a PtyResponder answers the frames
// and records them. The test then compares the return value, the captured log and the recorded
// frames. The operations work on globals, so SetUp and TearDown must set and restore them for the
// next test.
class FlashBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Ok()) << peer_.Error();
    test::StartLogCapture();
    // The mapping has to be in place before the port is opened by number.
    test::MapPortToPeer(kPort, peer_);
    ASSERT_TRUE(OpenCurrentPort(kPort));
    // Drops whatever opening the port logged, so a test's expected text starts with its own
    // operation.
    test::ClearCapturedLog();
    g_blockCount = 58;
    // One block of slack follows the image, so a reply longer than asked at the image's end still
    // lands inside the buffer.
    readBack_.assign(kFirmwareImageSize + kBlockSize, 0);
    g_readBack = readBack_.data();
  }
  void TearDown() override {
    CloseCurrentPort();
    test::ClearPortMap();
    // Some tests shorten the time-out or the waits, and both settings outlive the fixture unless
    // put back here.
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    test::EndShortWaits();
    test::StopLogCapture();
    // Two tests point g_image at a local vector, and g_readBack points into readBack_, which is
    // destroyed with the fixture. Neither pointer may be left behind.
    g_image = {kFirmwareImage, kFirmwareImageSize};
    g_readBack = nullptr;
  }

  // Acknowledges any command by returning its own command byte, message[1], so one responder
  // serves erase and write alike.
  static void Reply(test::PtyPeer& peer, const test::SentFrame& frame, int) {
    peer.SendMessage(test::CommandReply(frame.message[1]));
  }

  test::PtyPeer peer_;
  Bytes readBack_;
};

TEST_F(FlashBlocks, EraseSendsTheBlocksFirstChunkAddress) {
  const std::pair<int, Bytes> cases[] = {{0, {0x11, 0x80}}, {kLastBlock, {0x1F, 0xC0}}};
  // One responder spans both erases, so its frames come in the order of the cases and cases[i]
  // matches frames[i].
  test::PtyResponder receiver(peer_, Reply);
  for (const auto& [block, address] : cases) {
    test::ClearCapturedLog();
    EXPECT_TRUE(EraseBlock(block));
    EXPECT_EQ(test::CapturedLog(), ".");
  }
  const std::vector<test::SentFrame> frames = receiver.Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(frames[i].message,
              (Bytes{kHostCommandId, kCmdEraseBlock, 3, 0, cases[i].second[0], cases[i].second[1]}));
}

TEST_F(FlashBlocks, EraseWithoutAReplyNamesTheBlock) {
  // A receiver that has answered once on this port, then not again.
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) Reply(peer, frame, n);
  });
  ASSERT_TRUE(EraseBlock(3));
  test::ClearCapturedLog();
  SetAttemptTimeoutForTesting(20ms);
  EXPECT_FALSE(EraseBlock(4));
  EXPECT_EQ(test::CapturedLog(), std::string(kSendAttempts, '.') + "x0.0 erase block 5 / 58 fail\r\n");
}

struct WriteCase {
  int block;
  std::size_t bytes;
  // Image bytes expected in each frame, in order; they add up to `bytes`.
  std::vector<std::size_t> chunks;
  std::string log;
};

TEST_F(FlashBlocks, WriteSendsTheBlockInChunksOfAtMost128ImageBytes) {
  const WriteCase cases[] = {
      {0, kBlockSize, {128, 128, 128, 128, 128, 128, 128, 128}, "send block 1/58 ........"},
      {kLastBlock, kLastBlockBytes, {128, 128, 128, 65}, "send block 58/58 ...."},
  };
  for (const WriteCase& c : cases) {
    test::ClearCapturedLog();
    test::PtyResponder receiver(peer_, Reply);
    EXPECT_TRUE(WriteBlock(c.block, c.bytes));
    EXPECT_EQ(test::CapturedLog(), c.log);
    const std::vector<test::SentFrame> frames = receiver.Frames();
    ASSERT_EQ(frames.size(), c.chunks.size()) << "block " << c.block;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t k = c.chunks[i];
      const uint16_t address = FlashAddress16(c.block, static_cast<int>(i));
      Bytes expected = {kHostCommandId,
                        kCmdWriteChunk,
                        static_cast<uint8_t>(k + 4),
                        0,
                        static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address),
                        static_cast<uint8_t>(k)};
      const uint8_t* data = kFirmwareImage + c.block * kBlockSize + i * kChunkSize;
      expected.insert(expected.end(), data, data + k);
      EXPECT_EQ(frames[i].message, expected) << "block " << c.block << " chunk " << i;
    }
  }
}

TEST_F(FlashBlocks, WriteStopsAtTheFirstChunkWithoutAReply) {
  // Only sends from the third on get the short wait. The first two are answered and keep the
  // normal time-out, so a slow reply does not cause a resend that would upset the counts.
  test::ShortWaitForSends(3, test::kEverySendAfter, 20ms);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n <= 2) Reply(peer, frame, n);
  });
  EXPECT_FALSE(WriteBlock(0, kBlockSize));
  EXPECT_EQ(test::CapturedLog(), "send block 1/58 .." + std::string(kSendAttempts, '.') + "x0.0 fail\r\n");
  // Waits for one frame more than expected, so a further chunk sent after the failure would be
  // caught. The two answered chunks and the attempts at the third are all there may be.
  EXPECT_EQ(receiver.WaitForFrames(2 + kSendAttempts + 1, 200ms).size(), 2u + kSendAttempts);
}

// How the receiver answers read chunk `chunk` of a VerifyBlock run, given the
// command and the image bytes at its address; an empty answer sends nothing.
using ReadAnswer = std::function<Bytes(int chunk, const Bytes& command, const uint8_t* image)>;

// Byte 6 of a read command is the count asked for; the reply carries exactly that many image
// bytes.
Bytes Echo(int, const Bytes& command, const uint8_t* image) {
  return test::ReadChunkReply(command[6], Bytes(image, image + command[6]));
}

struct VerifyCase {
  const char* what;
  ReadAnswer answer;
  bool passes;
  std::string log;
  // A repeated number means that chunk was asked for again, as in {0, 1, 1, 2, 3}.
  std::vector<int> chunksRead = {0, 1, 2, 3};  // the chunk each frame asked for
};

TEST_F(FlashBlocks, VerifyReadsTheBlockBackChunkByChunkAndComparesIt) {
  const VerifyCase cases[] = {
      {"flash holds the image", Echo, true, " ....ok\r\n"},
      {"one byte differs",
       [](int chunk, const Bytes& command, const uint8_t* image) {
         Bytes reply = Echo(chunk, command, image);
         if (chunk == 2) reply[6 + 17] ^= 0x40;
         return reply;
       },
       false, " ....<verify fail 1 bytes>\r\n"},
      // Passed over as no answer: the chunk is read again after its time-out.
      {"a command reply where a chunk was asked for",
       [](int chunk, const Bytes& command, const uint8_t* image) {
         return chunk == 1 ? test::CommandReply(kCmdReadChunk) : Echo(chunk, command, image);
       },
       true,
       " .....ok\r\n",
       {0, 1, 1, 2, 3}},
      {"a read-chunk reply of five bytes where 128 were asked",
       [](int chunk, const Bytes& command, const uint8_t* image) {
         return chunk == 1 ? test::ReadChunkReply(5, Bytes(image, image + 5)) : Echo(chunk, command, image);
       },
       false, " ....<verify fail 123 bytes>\r\n"},
      {"more bytes than asked: the last chunk's spill lands in the slack",
       [](int chunk, const Bytes& command, const uint8_t* image) {
         if (chunk != 3) return Echo(chunk, command, image);
         Bytes data(image, image + command[6]);
         data.resize(139, 0xC3);
         return test::ReadChunkReply(139, data);
       },
       true, " ....ok\r\n"},
  };
  for (const VerifyCase& c : cases) {
    test::ClearCapturedLog();
    // An earlier attempt read the image back right; its bytes must not pass
    // for this attempt's. The slack after the image is marked.
    std::copy(kFirmwareImage, kFirmwareImage + kFirmwareImageSize, readBack_.begin());
    std::fill(readBack_.begin() + kFirmwareImageSize, readBack_.end(), 0xEE);
    test::PtyResponder receiver(peer_, [&c](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
      const Bytes reply = c.answer(n - 1, frame.message, kFirmwareImage + ImageOffset(frame.message));
      if (!reply.empty()) peer.SendMessage(reply);
    });
    EXPECT_EQ(VerifyBlock(kLastBlock, kLastBlockBytes), c.passes) << c.what;
    EXPECT_EQ(test::CapturedLog(), c.log) << c.what;

    const std::vector<test::SentFrame> frames = receiver.Frames();
    ASSERT_EQ(frames.size(), c.chunksRead.size()) << c.what;
    const uint8_t counts[] = {128, 128, 128, 65};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const int chunk = c.chunksRead[i];
      const uint16_t address = FlashAddress16(kLastBlock, chunk);
      EXPECT_EQ(frames[i].message, (Bytes{kHostCommandId, kCmdReadChunk, 4, 0, static_cast<uint8_t>(address >> 8),
                                          static_cast<uint8_t>(address), counts[chunk]}))
          << c.what << ", frame " << i;
    }
  }
  // The last case's 74 extra bytes went just past the image, inside the buffer.
  EXPECT_EQ(readBack_[kFirmwareImageSize], 0xC3);
  EXPECT_EQ(readBack_[kLastBlock * kBlockSize + 3 * kChunkSize + 138], 0xC3);
  EXPECT_EQ(readBack_[kLastBlock * kBlockSize + 3 * kChunkSize + 139], 0xEE);
}

// An image's last chunk may be a few bytes long, one byte even: its reply
// carries just those, and they are the chunk's.
TEST_F(FlashBlocks, VerifyStoresAChunkOfOneToFiveBytes) {
  const Bytes image = {1, 2, 3, 4, 5};
  for (std::size_t size = 1; size <= image.size(); ++size) {
    SCOPED_TRACE(size);
    test::ClearCapturedLog();
    g_image = {image.data(), size};
    g_blockCount = 1;
    test::PtyResponder receiver(peer_, [&image](test::PtyPeer& peer, const test::SentFrame& frame, int) {
      peer.SendMessage(
          test::ReadChunkReply(frame.message[6], Bytes(image.begin(), image.begin() + frame.message[6])));
    });
    EXPECT_TRUE(VerifyBlock(0, size));
    EXPECT_EQ(test::CapturedLog(), " .ok\r\n");
    ASSERT_EQ(receiver.WaitForFrames(1, 10s).size(), 1u);
    EXPECT_EQ(receiver.Frames()[0].message[6], size) << "the count asked for";
  }
}

// Zero bytes in an image are common (tables, padding): a reply with fewer
// bytes than asked must not let the places it did not fill pass for them.
TEST_F(FlashBlocks, VerifyTakesNoByteThatNoReplyCarried) {
  // SetUp zeroed the read-back buffer, so comparing it directly with this all-zero image would
  // pass even where nothing was received. Six bytes arrive, and the other 122 must be reported.
  const Bytes image(kChunkSize, 0);
  g_image = {image.data(), image.size()};
  g_blockCount = 1;
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame&, int) {
    peer.SendMessage(test::ReadChunkReply(6, Bytes(6, 0)));
  });
  EXPECT_FALSE(VerifyBlock(0, image.size()));
  EXPECT_EQ(test::CapturedLog(), " .<verify fail 122 bytes>\r\n");
}

TEST_F(FlashBlocks, VerifyEndsAtTheFirstChunkWithoutAReply) {
  // The first chunk is answered under the normal time-out; only the unanswered sends after it are
  // cut to 20 ms.
  test::ShortWaitForSends(2, test::kEverySendAfter, 20ms);
  test::PtyResponder receiver(peer_, [](test::PtyPeer& peer, const test::SentFrame& frame, int n) {
    if (n == 1) peer.SendMessage(Echo(0, frame.message, kFirmwareImage + ImageOffset(frame.message)));
  });
  // The log ends in the receive failure with no count of differing bytes: a block not fully read
  // is not judged.
  EXPECT_FALSE(VerifyBlock(kLastBlock, kLastBlockBytes));
  EXPECT_EQ(test::CapturedLog(), " ." + std::string(kSendAttempts, '.') + "x0.0 <recv fail>\r\n");
}

}  // namespace
