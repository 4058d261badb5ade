// Flash block operations: erase, write in 128-byte chunks, read back and
// compare one block of the image. Worker thread only.
#include "update/flash_blocks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <cstring>

#include "firmware/firmware_image.h"
#include "log/log.h"
#include "protocol/command_exchange.h"

std::span<const uint8_t> g_image{kFirmwareImage, kFirmwareImageSize};
int g_blockCount = 0;
uint8_t* g_readBack = nullptr;

ReadBackRun::ReadBackRun(std::size_t imageSize)
    : bytes(static_cast<uint8_t*>(std::calloc(imageSize + kBlockSize, 1))) {
  g_readBack = bytes;
  g_blockCount = static_cast<int>((imageSize + kBlockSize - 1) / kBlockSize);
}

ReadBackRun::~ReadBackRun() {
  g_readBack = nullptr;
  std::free(bytes);
}

namespace {

// Only a read-chunk reply with a count in this range is stored. A last chunk
// may hold a single byte, and its reply counts just that.
constexpr int kMinStoredCount = 1;
constexpr int kMaxStoredCount = 143;
constexpr std::size_t kReplyDataOffset = 3;  // flash data start at slot bytes[3]

std::size_t ChunkOffset(int b, int c) {
  return static_cast<std::size_t>(b) * kBlockSize + static_cast<std::size_t>(c) * kChunkSize;
}

}  // namespace

uint16_t FlashAddress16(int block, int chunk) {
  const uint32_t offset = kFirstBlockOffset + static_cast<uint32_t>(ChunkOffset(block, chunk));
  return static_cast<uint16_t>((kFlashBase | offset) >> 4);
}

bool EraseBlock(int b) {
  const auto payload = ErasePayload(FlashAddress16(b, 0));
  if (SendCommandWait(kCmdEraseBlock, payload.data(), payload.size())) {
    LogPrintf(".");
    return true;
  }
  LogPrintf("erase block %d / %d ", b + 1, g_blockCount);
  LogPrintf("fail\r\n");
  return false;
}

bool WriteBlock(int b, std::size_t n) {
  LogPrintf("send block %d/%d ", b + 1, g_blockCount);
  std::array<uint8_t, 3 + kMaxChunkBytes> payload;
  for (std::size_t c = 0, done = 0; done < n && c < kChunksPerBlock; ++c) {
    const std::size_t k = std::min(n - done, kChunkSize);
    const std::size_t length = WriteChunkPayload(payload, FlashAddress16(b, static_cast<int>(c)),
                                                 g_image.subspan(ChunkOffset(b, static_cast<int>(c)), k));
    if (!SendCommandWait(kCmdWriteChunk, payload.data(), length)) {
      LogPrintf("fail\r\n");
      return false;
    }
    LogPrintf(".");
    done += k;
  }
  return true;
}

bool VerifyBlock(int b, std::size_t n) { return ReadBackBlock(b, n) == ReadBack::kMatches; }

ReadBack ReadBackBlock(int b, std::size_t n, std::size_t* answered) {
  LogPrintf(" ");
  // What an earlier attempt read back must not pass for this one, nor may a
  // byte that no reply carried (a reply that is not a usable read-chunk reply,
  // or one with fewer bytes than asked): each place starts as the opposite of
  // the image's byte, which no comparison takes for it.
  const uint8_t* expected = g_image.data() + ChunkOffset(b, 0);
  uint8_t* place = g_readBack + ChunkOffset(b, 0);
  for (std::size_t i = 0; i < n; ++i) place[i] = static_cast<uint8_t>(~expected[i]);
  for (std::size_t c = 0, done = 0; done < n && c < kChunksPerBlock; ++c) {
    const std::size_t k = std::min(n - done, kChunkSize);
    const auto payload = ReadChunkPayload(FlashAddress16(b, static_cast<int>(c)), static_cast<uint8_t>(k));
    const std::optional<Reply> answer = SendCommandWait(kCmdReadChunk, payload.data(), payload.size());
    if (!answer) {
      LogPrintf("<recv fail>\r\n");
      return ReadBack::kNoReply;
    }
    if (answered != nullptr) ++*answered;
    const Reply& reply = *answer;
    if (reply.code == kSubReadChunkReply && reply.count >= kMinStoredCount && reply.count <= kMaxStoredCount) {
      // The receiver's count, not k: a longer reply spills into the next
      // chunk's place (overwritten by its reply) or the slack after the image.
      std::memcpy(g_readBack + ChunkOffset(b, static_cast<int>(c)), reply.bytes.data() + kReplyDataOffset,
                  reply.count);
    } else {
      LogPrintf("<rsp = %d, %d>", reply.code, reply.count);
    }
    LogPrintf(".");
    done += k;
  }
  const uint8_t* image = g_image.data() + ChunkOffset(b, 0);
  const uint8_t* readBack = g_readBack + ChunkOffset(b, 0);
  int differing = 0;
  for (std::size_t i = 0; i < n; ++i) differing += image[i] != readBack[i];
  if (differing != 0) {
    LogPrintf("<verify fail %d bytes>\r\n", differing);
    return ReadBack::kDiffers;
  }
  LogPrintf("ok\r\n");
  return ReadBack::kMatches;
}
