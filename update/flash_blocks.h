// Flash block operations: the flash map and the erase, write and read-back of
// one block of the embedded image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/messages.h"

constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kChunkSize = kMaxChunkBytes;
constexpr std::size_t kChunksPerBlock = kBlockSize / kChunkSize;
constexpr uint32_t kFlashBase = 0x10000;
constexpr uint32_t kFirstBlockOffset = 6 * kBlockSize;  // the window starts at 0x11800
constexpr std::size_t kMaxBlocks = 58;                  // the window ends at 0x1FFFF
constexpr std::size_t kMaxImageSize = kMaxBlocks * kBlockSize;

// The image being programmed. Defaults to the embedded firmware; tests and the
// benchmark may point it elsewhere while no worker runs. Read by the worker
// without a lock: starting the worker's thread orders the write before it.
extern std::span<const uint8_t> g_image;

// Number of blocks of the image. Set by ReadBackRun at the start of a run,
// read by the block operations' log lines; worker thread only.
extern int g_blockCount;

// Read-back buffer of image size + 1 KB, owned by one ReadBackRun and filled
// by VerifyBlock; worker thread only.
extern uint8_t* g_readBack;

// One run's read-back (an update's or a verify's): g_readBack for the image
// with 1 KB of slack after it, which keeps a reply with more bytes than asked
// inside the buffer, and g_blockCount; g_readBack is null again once it goes.
// `bytes` is null if the buffer could not be had.
struct ReadBackRun {
  explicit ReadBackRun(std::size_t imageSize);
  ~ReadBackRun();
  ReadBackRun(const ReadBackRun&) = delete;
  ReadBackRun& operator=(const ReadBackRun&) = delete;
  uint8_t* bytes;
};

// 16-bit address value (16-byte units) of chunk c of block b.
uint16_t FlashAddress16(int block, int chunk);

bool EraseBlock(int b);
bool WriteBlock(int b, std::size_t n);
bool VerifyBlock(int b, std::size_t n);

// VerifyBlock with the reason it failed: the block read back and differs, or
// a read got no reply ("<recv fail>"; the rest of the block is not read).
// With `answered`, adds the reads that got a reply, whatever the outcome.
enum class ReadBack { kMatches, kDiffers, kNoReply };
ReadBack ReadBackBlock(int b, std::size_t n, std::size_t* answered = nullptr);
