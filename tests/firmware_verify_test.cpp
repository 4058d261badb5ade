// The verify and the update that skips a current receiver, through the
// worker on a named device against the simulated receiver: the verdict
// against what the simulated flash holds, the log, and what went over the
// wire, counted by the receiver per command code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "log/log.h"
#include "protocol/command_exchange.h"
#include "protocol/message_decoder.h"
#include "protocol/reply_slot.h"
#include "sim/sim_receiver.h"
#include "tests/support/clean_run.h"
#include "update/firmware_verify.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The receiver's command codes, written from the protocol.
constexpr int kWrite = 60, kRead = 62, kConfirm = 63, kErase = 64;
constexpr std::size_t kBlock = 1024;
constexpr int kImageBlocks = 58;
constexpr uint64_t kImageReads = 57 * 8 + 4;  // the last block's 449 bytes take four chunks

std::mutex g_lock;
std::string g_log;
std::vector<VerifyOutcome> g_outcomes;

void CaptureLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.append(text, length);
}

void RecordOutcome(const VerifyOutcome& outcome) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_outcomes.push_back(outcome);
}

Bytes Image() { return Bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize); }

// The image with one byte changed in each of these blocks (counted from 1).
Bytes ImageDifferingIn(const std::vector<int>& blocks) {
  Bytes flash = Image();
  for (const int block : blocks) {
    const std::size_t at = std::min((block - 1) * kBlock + 448, flash.size() - 1);
    flash[at] = static_cast<uint8_t>(~flash[at]);
  }
  return flash;
}

// The blocks (from 1) in which `flash` and the image differ.
std::vector<int> DifferingBlocks(const Bytes& flash) {
  std::vector<int> blocks;
  for (std::size_t from = 0; from < kFirmwareImageSize; from += kBlock) {
    const std::size_t to = std::min(from + kBlock, kFirmwareImageSize);
    if (!std::equal(flash.begin() + static_cast<long>(from), flash.begin() + static_cast<long>(to),
                    kFirmwareImage + from))
      blocks.push_back(static_cast<int>(from / kBlock) + 1);
  }
  return blocks;
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_outcomes.clear();
    SetLogSink(CaptureLog);
    static const WorkerEvents kEvents{.verified = RecordOutcome};
    SetWorkerEvents(&kEvents);
    // A receiver that stops answering costs its read ten short waits.
    SetAttemptTimeoutForTesting(100ms);
  }
  void TearDown() override {
    SetWorkerTask(WorkerTask::kUpdate);
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    SetWorkerEvents(nullptr);
    SetLogSink(nullptr);
  }

  // The worker on the receiver's device with `task`; its outcome.
  WorkerOutcome Run(sim::SimReceiver& receiver, WorkerTask task) {
    SetWorkerTask(task);
    EXPECT_TRUE(ClaimWorker());
    const std::string device = receiver.DevicePath();
    auto done = std::async(std::launch::async, [&device] { return UpdateWorkerOnDevice(device.c_str()); });
    if (done.wait_for(120s) != std::future_status::ready) {
      std::fprintf(stderr, "worker still running; log so far:\n%s\n", g_log.c_str());
      std::_Exit(1);
    }
    return LastWorkerOutcome();
  }

  std::string Log() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_log;
  }
};

struct VerifyCase {
  const char* name;
  Bytes flash;
  int silentAfter;  // the receiver answers nothing after this many commands; -1: all
  VerifyVerdict verdict;
  const char* closingLine;
};

// Only reads reach the receiver, whatever it holds, and the verdict and the
// blocks named match its flash.
TEST_F(Verify, VerdictMatchesTheFlashAndOnlyReadsAreSent) {
  char holds[80];
  std::snprintf(holds, sizeof holds, "Varnok holds firmware 1.6.3 (58817 bytes, cs=%04x)\r\n",
                test::ImageSum());
  const VerifyCase cases[] = {
      {"holds the image", Image(), -1, VerifyVerdict::kHolds, holds},
      {"one byte of the last block differs", ImageDifferingIn({58}), -1, VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: block 58 differs\r\n"},
      {"two blocks differ", ImageDifferingIn({3, 41}), -1, VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: 2 blocks differ, the first at block 3\r\n"},
      // The stand-in image has blocks of 0xFF bytes, which an erased flash holds too.
      {"erased", Bytes(kFirmwareImageSize, 0xFF), -1, VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: 56 blocks differ, the first at block 1\r\n"},
      {"stops answering in block 13", Image(), 100, VerifyVerdict::kUnfinished,
       "Varnok verify not finished: no answer at block 13 of 58\r\n"},
      // The reads answered in block 13 are no crossed replies.
      {"block 3 differs, then it stops answering in block 13", ImageDifferingIn({3}), 100,
       VerifyVerdict::kDiffers, "Varnok does not hold firmware 1.6.3: block 3 differs\r\n"}
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_outcomes.clear();
    sim::SimOptions options;
    options.faults.silentAfterCommands = c.silentAfter;
    sim::SimReceiver receiver(options);
    receiver.SetFlash(c.flash);
    ASSERT_TRUE(receiver.Start());
    const WorkerOutcome outcome = Run(receiver, WorkerTask::kVerify);
    const std::string log = Log();
    EXPECT_EQ(outcome, c.verdict == VerifyVerdict::kHolds ? WorkerOutcome::kHoldsImage
                                                          : WorkerOutcome::kFailed);
    // One line per block read, as the write pass logs them.
    if (c.verdict == VerifyVerdict::kHolds) {
      EXPECT_NE(log.find("\r\ncheck block 1/58 ........ok\r\ncheck block 2/58 "), std::string::npos) << log;
    }
    ASSERT_TRUE(log.ends_with(c.closingLine)) << log.substr(log.size() - std::min<std::size_t>(log.size(), 400));
    EXPECT_EQ(log.find("Update successful"), std::string::npos) << "a verify is no update";
    EXPECT_EQ(log.find("Update not successful"), std::string::npos) << "a verify is no update";

    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kRead], stats.commands) << "nothing but reads";
    EXPECT_EQ(stats.commandsByCode[kWrite] + stats.commandsByCode[kErase] +
                  stats.commandsByCode[kConfirm],
              0u);
    const Bytes after = receiver.Flash();
    EXPECT_TRUE(std::equal(c.flash.begin(), c.flash.end(), after.begin())) << "the flash as it was";
    ASSERT_EQ(g_outcomes.size(), 1u);
    const VerifyOutcome& reported = g_outcomes.front();
    EXPECT_EQ(reported.verdict, c.verdict);
    EXPECT_EQ(reported.blocks, kImageBlocks);
    if (c.silentAfter < 0) {
      EXPECT_EQ(stats.commands, kImageReads) << "each chunk read once";
      EXPECT_TRUE(reported.complete);
      EXPECT_EQ(reported.checked, kImageBlocks);
      EXPECT_EQ(reported.differing, DifferingBlocks(c.flash));
    } else {
      EXPECT_FALSE(reported.complete);
      EXPECT_EQ(reported.checked, 12);
      EXPECT_NE(log.find("check block 13/58 ...." + test::Dots(10) + "x0.0 <recv fail>\r\n"), std::string::npos) << log;
    }
  }
}

// A current receiver is read and left as it is; a stale one is read up to
// its first differing block, then updated.
TEST_F(Verify, SkipCurrentWritesOnlyAReceiverThatLacksTheImage) {
  {
    SCOPED_TRACE("current");
    sim::SimReceiver receiver;
    receiver.SetFlash(Image());
    ASSERT_TRUE(receiver.Start());
    EXPECT_EQ(Run(receiver, WorkerTask::kUpdateUnlessCurrent), WorkerOutcome::kAlreadyCurrent);
    EXPECT_TRUE(Log().ends_with("Update not needed: Varnok already holds firmware 1.6.3\r\n")) << Log();
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kRead], kImageReads);
    EXPECT_EQ(stats.commands, kImageReads) << "nothing but reads";
    EXPECT_EQ(stats.resets, 0);
  }
  {
    SCOPED_TRACE("stale");
    g_log.clear();
    sim::SimReceiver receiver;
    receiver.SetFlash(ImageDifferingIn({5}));
    ASSERT_TRUE(receiver.Start());
    EXPECT_EQ(Run(receiver, WorkerTask::kUpdateUnlessCurrent), WorkerOutcome::kUpdated);
    const std::string log = Log();
    const std::size_t verdict = log.find("Varnok does not hold firmware 1.6.3: block 5 differs\r\n");
    ASSERT_NE(verdict, std::string::npos) << log;
    EXPECT_EQ(log.find("check block 6/58"), std::string::npos) << "the check ends at the first difference";
    EXPECT_EQ(log.find("erase "), log.find("\r\n", verdict) + 2) << "the update follows at once";
    EXPECT_TRUE(log.ends_with("Update successful\r\n"));
    EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kRead], 5 * 8 + kImageReads) << "five blocks checked, then the update's read-back";
    EXPECT_EQ(stats.resets, 1);
  }
}

// A receiver that answers each read twice: on a paced line the second answer
// lands on the next read, and every read after it holds the bytes of the one
// before. No verdict is taken from such a pass, whatever it compared.
TEST_F(Verify, RepliesThatOutnumberTheReadsGiveNoVerdict) {
  struct Case {
    const char* name;
    int baud;
    std::size_t imageBytes;  // a short image keeps the paced line quick
  };
  const Case cases[] = {{"paced, the second answer a reply's length behind", 115200, 2 * kBlock},
                        {"unpaced, both answers at once", 0, kFirmwareImageSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_outcomes.clear();
    sim::SimOptions options;
    options.baud = c.baud;
    options.faults.duplicateReplies = 1;
    sim::SimReceiver receiver(options);
    receiver.SetFlash(Image());
    ASSERT_TRUE(receiver.Start());
    g_image = {kFirmwareImage, c.imageBytes};
    const WorkerOutcome outcome = Run(receiver, WorkerTask::kVerify);
    g_image = {kFirmwareImage, kFirmwareImageSize};
    EXPECT_EQ(outcome, WorkerOutcome::kFailed);
    EXPECT_TRUE(Log().ends_with("Varnok verify not finished: it sent more read replies than it was asked for\r\n"))
        << Log();
    ASSERT_EQ(g_outcomes.size(), 1u);
    EXPECT_TRUE(g_outcomes.front().crossed);
    EXPECT_EQ(g_outcomes.front().verdict, VerifyVerdict::kUnfinished);
    EXPECT_EQ(receiver.Stats().commandsByCode[kRead], receiver.Stats().commands);
  }
}

// The receiver's answer to the first read, once more, right after the worker
// took the first: a copy that came in before the next read went out, so it
// answers no read and is only heard.
std::atomic<bool> g_firstReadDoubled{false};
void DoubleTheFirstReadReply() {
  if (g_firstReadDoubled.exchange(true)) return;
  std::vector<uint8_t> copy = {0x7C, 60, 0x11, 0x80, 0x00, 128};  // vendor ID, read reply, address, count
  copy.insert(copy.end(), kFirmwareImage, kFirmwareImage + 128);
  OnVendorMessage(copy.data(), copy.size());
}

// Exactly one read reply more than the reads: every chunk compared right,
// but a line that doubled one reply may have doubled another where it stood
// in for a read. No verdict.
TEST_F(Verify, OneReadReplyMoreThanTheReadsGivesNoVerdict) {
  sim::SimReceiver receiver;
  receiver.SetFlash(Image());
  ASSERT_TRUE(receiver.Start());
  g_firstReadDoubled.store(false);
  SetReplyTakenHookForTesting(DoubleTheFirstReadReply);
  const WorkerOutcome outcome = Run(receiver, WorkerTask::kVerify);
  SetReplyTakenHookForTesting(nullptr);
  EXPECT_TRUE(g_firstReadDoubled.load());
  EXPECT_EQ(outcome, WorkerOutcome::kFailed);
  EXPECT_TRUE(Log().ends_with("Varnok verify not finished: it sent more read replies than it was asked for\r\n"))
      << Log().substr(Log().size() - std::min<std::size_t>(Log().size(), 400));
  ASSERT_EQ(g_outcomes.size(), 1u);
  EXPECT_TRUE(g_outcomes.front().crossed);
  EXPECT_EQ(receiver.Stats().commandsByCode[kRead], kImageReads) << "each chunk read once: the copy is the one extra";
}

}  // namespace
