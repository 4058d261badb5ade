// The verify and the update that skips a current receiver, through the
// worker on a named device against the simulated receiver: the verdict
// against what the simulated flash holds and what its own check says, the
// log, the finished event's verify, and what went over the wire, counted by
// the receiver per command code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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
constexpr std::size_t kBlock = 1024, kChunk = 128;
constexpr int kImageBlocks = 58;
constexpr uint64_t kImageReads = 57 * 8 + 4;                // the last block's 449 bytes take four chunks
constexpr uint64_t kUpdateCommands = 58 + 2 * kImageReads;  // erases, writes, read-backs
// A run of erased (0xFF) chunks, as a real image has them after its code:
// chunks 438 to 458, blocks 55 to 58. The image the tests program has it
// whatever image the build embeds.
constexpr std::size_t kFirstErasedChunk = 438, kErasedChunks = 21;

std::mutex g_lock;
std::string g_log;
std::vector<VerifyOutcome> g_outcomes;  // the finished events' verify
std::vector<std::string> g_finalLines;  // the finished events' final line

void CaptureLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.append(text, length);
}

void RecordFinished(WorkerOutcome, const char* finalLine, const VerifyOutcome* verify) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (verify != nullptr) g_outcomes.push_back(*verify);
  g_finalLines.emplace_back(finalLine);
}

const Bytes& Image() {
  static const Bytes image = [] {
    Bytes bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize);
    std::fill_n(bytes.begin() + kFirstErasedChunk * kChunk, kErasedChunks * kChunk, 0xFF);
    return bytes;
  }();
  return image;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// The image with one byte changed in each of these blocks (counted from 1).
Bytes ImageDifferingIn(const std::vector<int>& blocks) {
  Bytes flash = Image();
  for (const int block : blocks) {
    const std::size_t at = std::min((block - 1) * kBlock + 448, flash.size() - 1);
    flash[at] = static_cast<uint8_t>(~flash[at]);
  }
  return flash;
}

std::vector<int> AllBlocks() {
  std::vector<int> blocks;
  for (int b = 1; b <= kImageBlocks; ++b) blocks.push_back(b);
  return blocks;
}

// The image with chunk 440, inside the erased run, holding something else.
Bytes ImageWithAnErasedChunkWritten() {
  Bytes flash = Image();
  std::fill_n(flash.begin() + (kFirstErasedChunk + 2) * kChunk, kChunk, 0x5A);
  return flash;
}

// The reply to the read of the chunk before it goes out twice, and the reply
// to its own read is lost: the second copy stands in for it, with an erased
// chunk's bytes, and the replies still number the reads.
void DoubledThenLostInTheErasedRun(sim::SimFaults& f) {
  f.doubleReplyTo = static_cast<int>(kFirstErasedChunk + 2);  // the read of chunk 439, counted from 1
  f.dropReplyTo = f.doubleReplyTo + 1;
}

// The blocks (from 1) in which `flash` and the image differ.
std::vector<int> DifferingBlocks(const Bytes& flash) {
  std::vector<int> blocks;
  for (std::size_t from = 0; from < Image().size(); from += kBlock) {
    const std::size_t to = std::min(from + kBlock, Image().size());
    if (!std::equal(flash.begin() + static_cast<long>(from), flash.begin() + static_cast<long>(to),
                    Image().begin() + static_cast<long>(from)))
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
    static const WorkerEvents kEvents{.finished = RecordFinished};
    SetWorkerEvents(&kEvents);
    // A receiver that stops answering costs its read ten short waits.
    SetAttemptTimeoutForTesting(100ms);
    g_image = Image();
  }
  void TearDown() override {
    g_image = {kFirmwareImage, kFirmwareImageSize};
    SetWorkerTask(WorkerTask::kUpdate);
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    SetWorkerEvents(nullptr);
    SetLogSink(nullptr);
  }

  // The worker on the receiver's device with `task`; its outcome.
  WorkerOutcome Run(sim::SimReceiver& receiver, WorkerTask task) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_log.clear();
      g_outcomes.clear();
      g_finalLines.clear();
    }
    SetWorkerTask(task);
    EXPECT_TRUE(ClaimWorker());
    const std::string device = receiver.DevicePath();
    auto done = std::async(std::launch::async, [&device] { return UpdateWorkerOnDevice(device.c_str()); });
    if (done.wait_for(120s) != std::future_status::ready) {
      std::fprintf(stderr, "worker still running; log so far:\n%s\n", g_log.c_str());
      std::_Exit(1);
    }
    // Front ends report the run's end from its finished event: that line
    // ends the log, whether the worker logs it after the event or the
    // verify's closing line stands last (after the confirm's marks, if any).
    const std::string log = Log();
    EXPECT_EQ(g_finalLines.size(), 1u);
    if (!g_finalLines.empty()) {
      EXPECT_FALSE(g_finalLines[0].empty());
      EXPECT_TRUE(log.ends_with(g_finalLines[0] + "\r\n")) << g_finalLines[0] << "\n" << log;
    }
    return LastWorkerOutcome();
  }

  std::string Log() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_log;
  }
  std::string Tail() {
    const std::string log = Log();
    return log.substr(log.size() - std::min<std::size_t>(log.size(), 400));
  }
};

using Faults = std::function<void(sim::SimFaults&)>;

struct VerifyCase {
  const char* name;
  Bytes flash;
  Faults faults;
  VerifyVerdict verdict;
  std::string closingLine;
  std::vector<int> differing;  // the blocks the read-back found differing
  int checked;                 // blocks read back whole
  bool confirmed;              // the receiver was asked to confirm
};

// The verdict takes both the read-back and the receiver's own check: only
// reads and, after a read-back that matched, one confirm reach the receiver,
// which keeps its flash as it was; and the finished event carries the verify.
TEST_F(Verify, VerdictIsTheReadBacksAndTheReceiversOwnCheck) {
  const std::string sum = Hex4(test::ImageSum(Image()));
  const std::string holds =
      "returned cs=" + sum + "\r\nVarnok holds firmware 1.6.3 (58817 bytes, cs=" + sum + ")\r\n";
  const Faults none = [](sim::SimFaults&) {};
  Bytes disturbed = Image();  // what the receiver holds once it loses its bit before the confirm
  for (uint8_t& b : disturbed)
    if (b != 0) {
      b = static_cast<uint8_t>(b & (b - 1));
      break;
    }
  const std::string disturbedSum = Hex4(test::ImageSum(disturbed));
  const std::string hiddenSum = Hex4(test::ImageSum(ImageWithAnErasedChunkWritten()));
  const VerifyCase cases[] = {
      {"holds the image", Image(), none, VerifyVerdict::kHolds, holds, {}, 58, true},
      {"one byte of the last block differs",
       ImageDifferingIn({58}),
       none,
       VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: block 58 differs\r\n",
       {58},
       58,
       false},
      {"two blocks differ",
       ImageDifferingIn({3, 41}),
       none,
       VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: 2 blocks differ, the first at block 3\r\n",
       {3, 41},
       58,
       false},
      {"erased", Bytes(kFirmwareImageSize, 0xFF), none, VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: " +
           std::to_string(DifferingBlocks(Bytes(kFirmwareImageSize, 0xFF)).size()) +
           " blocks differ, the first at block 1\r\n",
       DifferingBlocks(Bytes(kFirmwareImageSize, 0xFF)), 58, false},
      {"stops answering in block 13",
       Image(),
       [](sim::SimFaults& f) { f.silentAfterCommands = 100; },
       VerifyVerdict::kUnfinished,
       "Varnok verify not finished: no answer at block 13 of 58\r\n",
       {},
       12,
       false},
      // The reads answered in block 13 are no crossed replies.
      {"block 3 differs, then it stops answering in block 13",
       ImageDifferingIn({3}),
       [](sim::SimFaults& f) { f.silentAfterCommands = 100; },
       VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: 1 of 12 blocks checked differs, the first at block 3; the "
       "check did not finish: no answer at block 13 of 58\r\n",
       {3},
       12,
       false},
      {"every block differs, and it stops answering in block 13",
       ImageDifferingIn(AllBlocks()),
       [](sim::SimFaults& f) { f.silentAfterCommands = 100; },
       VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: 12 of 12 blocks checked differ, the first at block 1; the "
       "check did not finish: no answer at block 13 of 58\r\n",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       12,
       false},
      {"reads right, its own check refuses the image",
       Image(),
       [](sim::SimFaults& f) { f.confirmStatus = 0xEE; },
       VerifyVerdict::kDiffers,
       "returned cs=" + sum +
           "\r\nVarnok does not hold firmware 1.6.3: the read-back matches, but its own "
           "check refused it (status ee, returned cs=" +
           sum + ")\r\n",
       {},
       58,
       true},
      {"reads right, it approves what it holds, which is not the image",
       Image(),
       [](sim::SimFaults& f) {
         f.disturbBeforeConfirm = true;
         f.approveAnySum = true;
       },
       VerifyVerdict::kDiffers,
       "Varnok does not hold firmware 1.6.3: the read-back matches, but its own check refused it (status "
       "11, returned cs=" +
           disturbedSum + ")\r\n",
       {},
       58,
       true},
      {"reads right, the confirm gets no answer",
       Image(),
       [](sim::SimFaults& f) { f.silentAfterCommands = static_cast<int>(kImageReads); },
       VerifyVerdict::kUnfinished,
       "Varnok verify not finished: the read-back matches, but it did not answer the confirm\r\n",
       {},
       58,
       true},
      // Read replies carry no address: among identical chunks a doubled one
      // and a lost one leave nothing for the read-back to see.
      {"a written chunk inside the erased run, its read answered by its neighbour's doubled reply",
       ImageWithAnErasedChunkWritten(),
       DoubledThenLostInTheErasedRun,
       VerifyVerdict::kDiffers,
       "returned cs=" + hiddenSum +
           "\r\nVarnok does not hold firmware 1.6.3: the read-back matches, but its "
           "own check refused it (status ee, returned cs=" +
           hiddenSum + ")\r\n",
       {},
       58,
       true},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options;
    c.faults(options.faults);
    sim::SimReceiver receiver(options);
    receiver.SetFlash(c.flash);
    ASSERT_TRUE(receiver.Start());
    const WorkerOutcome outcome = Run(receiver, WorkerTask::kVerify);
    const std::string log = Log();
    EXPECT_EQ(outcome, c.verdict == VerifyVerdict::kHolds ? WorkerOutcome::kHoldsImage : WorkerOutcome::kFailed);
    // One line per block read, as the write pass logs them.
    if (c.verdict == VerifyVerdict::kHolds) {
      EXPECT_NE(log.find("\r\ncheck block 1/58 ........ok\r\ncheck block 2/58 "), std::string::npos) << log;
    }
    EXPECT_TRUE(log.ends_with(c.closingLine)) << Tail();
    EXPECT_EQ(log.find("Update successful"), std::string::npos) << "a verify is no update";
    EXPECT_EQ(log.find("Update not successful"), std::string::npos) << "a verify is no update";

    const sim::SimStats stats = receiver.Stats();
    // Unanswered, the confirm is sent again as any command is.
    EXPECT_EQ(stats.commandsByCode[kConfirm] > 0, c.confirmed);
    EXPECT_LE(stats.commandsByCode[kConfirm], static_cast<uint64_t>(kSendAttempts));
    EXPECT_EQ(stats.commandsByCode[kRead] + stats.commandsByCode[kConfirm], stats.commands)
        << "nothing but reads and the confirm";
    EXPECT_EQ(stats.commandsByCode[kWrite] + stats.commandsByCode[kErase] + stats.resets + stats.badResetKeys, 0u);
    const Bytes after = receiver.Flash();
    const Bytes& kept = options.faults.disturbBeforeConfirm ? disturbed : c.flash;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.begin())) << "the flash as it was";
    ASSERT_EQ(g_outcomes.size(), 1u) << "the finished event carries the verify";
    const VerifyOutcome& reported = g_outcomes.front();
    EXPECT_EQ(reported.verdict, c.verdict);
    EXPECT_EQ(reported.blocks, kImageBlocks);
    EXPECT_EQ(reported.checked, c.checked);
    EXPECT_EQ(reported.complete, c.checked == kImageBlocks);
    EXPECT_EQ(reported.differing, c.differing);
    EXPECT_EQ(reported.confirmAsked, c.confirmed);
    if (c.checked == kImageBlocks) {
      EXPECT_EQ(stats.commandsByCode[kRead], kImageReads) << "each chunk read once";
    } else {
      EXPECT_NE(log.find("check block 13/58 ...." + test::Dots(10) + "x0.0 <recv fail>\r\n"), std::string::npos)
          << log;
    }
  }
}

struct SkipCase {
  const char* name;
  Bytes flash;
  Faults faults;
  int baud;
  WorkerTask task;
  WorkerOutcome outcome;
  std::string lastLines;  // how the log ends
  bool written;           // the update ran: erased and written
  int confirms, resets;
  bool holdsAfter;  // the flash holds the image at the end
};

// A receiver that holds the image by both proofs is not written, and runs the
// image (the reset an update ends with); one short of the proof is updated;
// one whose check gave no verdict is never erased.
TEST_F(Verify, SkipCurrentWritesOnlyAReceiverShortOfTheProofAndNeverOneWithoutAVerdict) {
  const Faults none = [](sim::SimFaults&) {};
  const Faults doubling = [](sim::SimFaults& f) { f.duplicateReplies = 1; };
  const std::string notNeeded = "Update not needed: Varnok already holds firmware 1.6.3\r\n";
  const std::string crossed =
      "Varnok verify not finished: it sent more read replies than it was asked for\r\n"
      "Varnok not verified, so not written: it sent more read replies than it was asked for\r\n";
  const SkipCase cases[] = {
      {"current", Image(), none, 0, WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kAlreadyCurrent,
       "Issuing cpu reset command, so that Varnok runs firmware 1.6.3\r\n" + notNeeded, false, 1, 1, true},
      {"current, left without its reset", Image(), none, 0, WorkerTask::kUpdateUnlessCurrentNoReset,
       WorkerOutcome::kAlreadyCurrent, ")\r\n" + notNeeded, false, 1, 0, true},
      {"stale", ImageDifferingIn({5}), none, 0, WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kUpdated,
       "Update successful\r\n", true, 1, 1, true},
      {"reads right, its own check refuses the image", Image(), [](sim::SimFaults& f) { f.confirmStatus = 0xEE; },
       0, WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kFailed,
       "Update verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n", true, 2, 0, true},
      {"a written chunk inside the erased run, hidden from the read-back", ImageWithAnErasedChunkWritten(),
       DoubledThenLostInTheErasedRun, 0, WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kUpdated,
       "Update successful\r\n", true, 2, 1, true},
      {"a good unit on a line that doubles every reply, unpaced", Image(), doubling, 0,
       WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kNotVerified, crossed, false, 0, 0, true},
      {"a good unit on a line that doubles every reply, paced", Image(), doubling, 115200,
       WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kNotVerified, crossed, false, 0, 0, true},
      {"a good unit that stops answering its reads", Image(),
       [](sim::SimFaults& f) { f.silentAfterCommands = 100; }, 0, WorkerTask::kUpdateUnlessCurrent,
       WorkerOutcome::kNotVerified, "Varnok not verified, so not written: no answer at block 13 of 58\r\n", false,
       0, 0, true},
      {"a good unit that does not answer the confirm", Image(),
       [](sim::SimFaults& f) { f.silentAfterCommands = static_cast<int>(kImageReads); }, 0,
       WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kNotVerified,
       "Varnok not verified, so not written: the read-back matches, but it did not answer the confirm\r\n", false,
       0, 0, true},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options;
    options.baud = c.baud;
    c.faults(options.faults);
    sim::SimReceiver receiver(options);
    receiver.SetFlash(c.flash);
    ASSERT_TRUE(receiver.Start());
    EXPECT_EQ(Run(receiver, c.task), c.outcome) << Tail();
    EXPECT_TRUE(Log().ends_with(c.lastLines)) << Tail();
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kErase] > 0, c.written);
    EXPECT_EQ(stats.commandsByCode[kWrite] > 0, c.written);
    EXPECT_EQ(stats.confirms, c.confirms) << "confirms answered";
    EXPECT_EQ(stats.resets, c.resets);
    EXPECT_GE(stats.commandsByCode[kConfirm], static_cast<uint64_t>(c.confirms + c.resets));
    EXPECT_EQ(receiver.HoldsImage(Image()), c.holdsAfter);
    if (!c.written) {
      const Bytes after = receiver.Flash();
      EXPECT_TRUE(std::equal(c.flash.begin(), c.flash.end(), after.begin())) << "the flash as it was";
    }
    ASSERT_EQ(g_outcomes.size(), 1u) << "the finished event carries the verify";
    EXPECT_EQ(g_outcomes.front().verdict == VerifyVerdict::kHolds, c.outcome == WorkerOutcome::kAlreadyCurrent);
  }
}

// A stale receiver is read up to its first differing block, then updated at once.
TEST_F(Verify, SkipCurrentChecksAStaleReceiverOnlyUpToItsFirstDifference) {
  sim::SimReceiver receiver;
  receiver.SetFlash(ImageDifferingIn({5}));
  ASSERT_TRUE(receiver.Start());
  EXPECT_EQ(Run(receiver, WorkerTask::kUpdateUnlessCurrent), WorkerOutcome::kUpdated);
  const std::string log = Log();
  const std::size_t verdict = log.find("Varnok does not hold firmware 1.6.3: block 5 differs\r\n");
  ASSERT_NE(verdict, std::string::npos) << log;
  EXPECT_EQ(log.find("check block 6/58"), std::string::npos) << "the check ends at the first difference";
  EXPECT_EQ(log.find("erase "), log.find("\r\n", verdict) + 2) << "the update follows at once";
  EXPECT_EQ(receiver.Stats().commandsByCode[kRead], 5 * 8 + kImageReads)
      << "five blocks checked, then the update's read-back";
}

// An update killed after its last read-back leaves a flash that reads back
// right, never confirmed and never reset. The verify asks the receiver to
// confirm it; --skip-current then sends the reset the update never did.
TEST_F(Verify, AnUpdateCutShortBeforeItsConfirmIsConfirmedAndResetBySkipCurrent) {
  sim::SimOptions options;
  options.faults.hangUpAfterCommands = static_cast<int>(kUpdateCommands);
  sim::SimReceiver receiver(options);
  receiver.SetFlash(0x00);
  ASSERT_TRUE(receiver.Start());
  EXPECT_EQ(Run(receiver, WorkerTask::kUpdate), WorkerOutcome::kFailed) << Tail();
  EXPECT_EQ(receiver.Stats().confirms, 0) << "the line went as the confirm went out";
  ASSERT_TRUE(receiver.HoldsImage(Image()));
  receiver.Stop();
  receiver.SetFaults({});

  struct Step {
    WorkerTask task;
    WorkerOutcome outcome;
    int resets;
  };
  for (const Step& step : {Step{WorkerTask::kVerify, WorkerOutcome::kHoldsImage, 0},
                           Step{WorkerTask::kUpdateUnlessCurrent, WorkerOutcome::kAlreadyCurrent, 1}}) {
    ASSERT_TRUE(receiver.Start());
    EXPECT_EQ(Run(receiver, step.task), step.outcome) << Tail();
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.confirms, 1) << "the receiver's own check answered";
    EXPECT_EQ(stats.resets, step.resets);
    EXPECT_EQ(stats.commandsByCode[kErase] + stats.commandsByCode[kWrite], 0u);
    receiver.Stop();
  }
}

// A receiver that answers each read twice: on a paced line the second answer
// lands on the next read, and every read after it holds the bytes of the one
// before. No verdict is taken from such a pass, whatever it compared, and the
// receiver is not asked to confirm.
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
    sim::SimOptions options;
    options.baud = c.baud;
    options.faults.duplicateReplies = 1;
    sim::SimReceiver receiver(options);
    receiver.SetFlash(Image());
    ASSERT_TRUE(receiver.Start());
    g_image = {Image().data(), c.imageBytes};
    const WorkerOutcome outcome = Run(receiver, WorkerTask::kVerify);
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
  EXPECT_EQ(receiver.Stats().commandsByCode[kRead], kImageReads)
      << "each chunk read once: the copy is the one extra";
}

}  // namespace
