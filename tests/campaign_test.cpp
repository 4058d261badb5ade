// The fault campaign in the suite, and the cable pulled mid-update: whatever
// the receiver or the cable does, "Update successful" only when the receiver
// holds and accepted the image, else the failure lines, soon, and the next
// press works.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "campaign/campaign.h"
#include "link/port_names.h"
#include "log/log.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "sim/sim_receiver.h"
#include "tests/support/log_capture.h"
#include "tests/support/text.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"

namespace {

using namespace std::chrono_literals;

// The seeds every build runs; scripts/campaign runs as many more as asked.
constexpr uint32_t kSuiteSeeds = 36;

class CampaignSeed : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CampaignSeed, KeepsThePromise) {
  campaign::Settings settings;
  settings.captureFile = VARNOK_TEST_DATA_DIR "/gdl90-capture.bin";
  const uint32_t seed = GetParam();
  const campaign::RunResult r = campaign::RunSeed(seed, settings);
  RecordProperty("outcome", campaign::OutcomeName(r.outcome));
  EXPECT_TRUE(r.outcome == campaign::Outcome::kSuccess || r.outcome == campaign::Outcome::kCleanFailure)
      << campaign::Describe(campaign::DrawSchedule(seed, settings)) << "\n"
      << campaign::OutcomeName(r.outcome) << ": " << r.detail << "\nlog ends:\n"
      << r.log.substr(r.log.size() > 1500 ? r.log.size() - 1500 : 0) << "\nagain: scripts/campaign --seed "
      << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CampaignSeed, ::testing::Range(1u, kSuiteSeeds + 1));

// Receivers of every kind the contract allows, each updated whole: how they
// fill what the contract leaves to them must not matter.
struct ReceiverKind {
  const char* name;
  void (*make)(sim::SimChoices& c);
  const char* afterReset;  // what the log says from the reset on, up to the closing lines
  std::chrono::milliseconds attemptTimeout = 30ms;
};

using Names = sim::SimChoices::Names;
using Reset = sim::SimChoices::Reset;
constexpr char kResetAnswered[] = "Issuing cpu reset command\r\nUpdated firmware was sent.";
constexpr char kResetUnanswered[] =
    "Issuing cpu reset command\r\n..........x0.0 reset command failed. Please reset the unit manually\r\n"
    "Updated firmware was sent.";

const ReceiverKind kReceiverKinds[] = {
    {"EraseAndWriteRepliesNameTheCommand", [](sim::SimChoices&) {}, kResetAnswered},
    {"EraseAndWriteRepliesSayAnotherValue",
     [](sim::SimChoices& c) {
       c.eraseWriteNames = Names::kValue;
       c.eraseWriteValue = 0xA7;
     },
     kResetAnswered},
    {"EraseAndWriteRepliesSayZero",
     [](sim::SimChoices& c) {
       c.eraseWriteNames = Names::kValue;
       c.eraseWriteValue = 0x00;
     },
     kResetAnswered},
    {"EraseAndWriteRepliesCarryTheStatusInByte2", [](sim::SimChoices& c) { c.eraseWriteNames = Names::kStatus; },
     kResetAnswered},
    {"ReadRepliesFillBytes2To4Otherwise",
     [](sim::SimChoices& c) {
       c.fixedReadHeader = true;
       c.readHeader = {0xFF, 0x3C, 0x80};
     },
     kResetAnswered},
    // About 2 s late, under the program's own 2.5 s wait of a send.
    {"ConfirmAnsweredLate", [](sim::SimChoices& c) { c.confirmDelayMs = 2000; }, kResetAnswered, kAttemptTimeout},
    {"ResetAnsweredOtherwise", [](sim::SimChoices& c) { c.reset = Reset::kAnsweredOtherwise; }, kResetAnswered},
    {"ResetUnanswered", [](sim::SimChoices& c) { c.reset = Reset::kUnanswered; }, kResetUnanswered},
    {"ResetAnsweredThenSilent", [](sim::SimChoices& c) { c.reset = Reset::kAnsweredThenSilent; }, kResetAnswered},
    {"AcknowledgementsAndRecordsAroundEveryReply", [](sim::SimChoices& c) { c.chatter = true; }, kResetAnswered},
    {"NoTrafficWhileErasing", [](sim::SimChoices& c) { c.quietWhileErasing = true; }, kResetAnswered},
    {"AllAtOnce",
     [](sim::SimChoices& c) {
       c.eraseWriteNames = Names::kStatus;
       c.fixedReadHeader = true;
       c.readHeader = {0x00, 0x00, 0x00};
       c.reset = Reset::kAnsweredThenSilent;
       c.chatter = true;
       c.quietWhileErasing = true;
     },
     kResetAnswered},
};

void PrintTo(const ReceiverKind& kind, std::ostream* out) { *out << kind.name; }

class ReceiverOfAnotherKind : public ::testing::TestWithParam<ReceiverKind> {};

TEST_P(ReceiverOfAnotherKind, IsUpdatedAndHoldsTheImage) {
  const ReceiverKind& kind = GetParam();
  campaign::Schedule schedule;
  schedule.seed = 1;
  schedule.port = 3;
  schedule.options.faults.seed = 1;
  kind.make(schedule.options.choices);
  campaign::Settings settings;
  settings.attemptTimeout = kind.attemptTimeout;
  const campaign::RunResult r = campaign::RunSchedule(schedule, settings);
  const std::string tail = r.log.substr(r.log.size() > 1500 ? r.log.size() - 1500 : 0);
  // Success: the log says so, the flash holds the image and the receiver approved it.
  EXPECT_EQ(r.outcome, campaign::Outcome::kSuccess) << campaign::OutcomeName(r.outcome) << ": " << r.detail << "\n"
                                                    << tail;
  // The worker's lines alone: what the receiver sends unasked lands between them.
  std::string worker = r.log;
  for (std::size_t at; (at = worker.find("Received '")) != std::string::npos;)
    worker.erase(at, worker.find("\r\n", at) + 2 - at);
  const std::size_t reset = worker.find("Issuing cpu reset command");
  ASSERT_NE(reset, std::string::npos) << tail;
  EXPECT_EQ(worker.find(kind.afterReset), reset) << tail;
  const std::string beforeReset = worker.substr(0, reset);
  EXPECT_EQ(beforeReset.find("fail"), std::string::npos) << "no command before the reset failed";
  EXPECT_EQ(beforeReset.find("x0.0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverOfAnotherKind, ::testing::ValuesIn(kReceiverKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CampaignSchedule, IsTheSameForTheSameSeedAndDrawsEveryFault) {
  const campaign::Settings settings{30ms, "capture.bin"};
  EXPECT_EQ(campaign::Describe(campaign::DrawSchedule(7, settings)),
            campaign::Describe(campaign::DrawSchedule(7, settings)));
  EXPECT_NE(campaign::Describe(campaign::DrawSchedule(7, settings)),
            campaign::Describe(campaign::DrawSchedule(8, settings)));
  // Over the suite's seeds every kind of misbehaviour comes up.
  int drop = 0, late = 0, duplicate = 0, badCheck = 0, flood = 0, malformed = 0, erase = 0, flaky = 0, status = 0,
      reset = 0, pulled = 0, unasked = 0, stale = 0, lying = 0, mute = 0, foreign = 0, byte2 = 0, header = 0,
      lateConfirm = 0, resetWay = 0, chatter = 0, quietErase = 0;
  for (uint32_t seed = 1; seed <= kSuiteSeeds; ++seed) {
    const campaign::Schedule s = campaign::DrawSchedule(seed, settings);
    const sim::SimFaults& f = s.options.faults;
    drop += f.dropReplies > 0;
    late += f.delayReplies > 0 && f.delayMs > settings.attemptTimeout.count();
    duplicate += f.duplicateReplies > 0;
    badCheck += f.badCheckSequence > 0;
    flood += s.options.trafficScale > 1 || !s.options.captureFile.empty();
    malformed += f.malformedMessages > 0;
    erase += f.neverEraseBlock >= 0;
    flaky += f.corruptBytes > 0;
    status += f.confirmStatus >= 0 && f.confirmStatus != 0x11;
    reset += f.ignoreReset;
    pulled += s.cablePulled;
    unasked += f.unaskedApprovals && f.confirmStatus == 0xEE;
    stale += f.staleReplyBehindConfirm;
    lying += f.approveAnySum && f.disturbBeforeConfirm;
    mute += f.dropReplies >= 1.0;
    foreign += s.foreignPort >= 0;
    const sim::SimChoices& c = s.options.choices;
    byte2 += c.eraseWriteNames != sim::SimChoices::Names::kCommand;
    header += c.fixedReadHeader;
    lateConfirm += c.confirmDelayMs > 0 && c.confirmDelayMs < settings.attemptTimeout.count();
    resetWay += c.reset != sim::SimChoices::Reset::kAnswered;
    chatter += c.chatter;
    quietErase += c.quietWhileErasing;
  }
  for (const int n : {drop,   late,   duplicate,   badCheck, flood,   malformed, erase, flaky,
                      status, reset,  pulled,      unasked,  stale,   lying,     mute,  foreign,
                      byte2,  header, lateConfirm, resetWay, chatter, quietErase})
    EXPECT_GT(n, 0);
}

// The cable pulled mid-update, with the real attempt time-out: the updater
// must notice from the line itself, not from ten unanswered sends of every
// command left (a run that relied on those would outlive kNoticeLimit by far).
constexpr auto kNoticeLimit = 20s;

// Times the worker re-enabled the button: counted by the worker, read by the
// test's thread once the worker has finished.
std::atomic<int> g_buttonPresses{0};
// The device path per COM number: set by the test's thread before the worker
// starts, read by the worker's scan.
std::array<std::string, kPortCount> g_ports;

void ButtonEnabled(WorkerOutcome, const char*, const VerifyOutcome*) { ++g_buttonPresses; }

void IgnoreOpenFailure(const PortOpenFailure&) {}

const WorkerEvents kEvents{nullptr, nullptr, IgnoreOpenFailure, ButtonEnabled};

bool TestPorts(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount || g_ports[number].empty()) return false;
  std::snprintf(name, size, "%s", g_ports[number].c_str());
  return true;
}

std::string Log() { return test::CapturedLog(); }

using test::EndsWith;

class CablePulled : public ::testing::Test {
 protected:
  static constexpr int kPort = 4;

  void SetUp() override {
    g_ports = {};
    test::StartLogCapture();
    g_buttonPresses = 0;
    SetPortNameTable(TestPorts);
    SetWorkerEvents(&kEvents);
    SetAttemptTimeoutForTesting(kAttemptTimeout);
  }
  void TearDown() override {
    SetPortNameTable(nullptr);
    test::StopLogCapture();
    SetWorkerEvents(nullptr);
  }

  void Plug(sim::SimReceiver& receiver) {
    ASSERT_TRUE(receiver.Start());
    g_ports[kPort] = receiver.DevicePath();
  }

  // Presses the button: starts the worker and returns its future.
  std::future<int> Press() {
    test::ClearCapturedLog();
    g_workerThread.store(true);
    return std::async(std::launch::async, UpdateWorkerMain);
  }

  // Waits for the worker; one that outlives the limit ends the program, since
  // a stuck worker cannot be taken back.
  std::string Finish(std::future<int>& worker, std::chrono::seconds limit) {
    if (worker.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "worker still running after %llds; log so far:\n%s\n",
                   static_cast<long long>(limit.count()), Log().c_str());
      std::_Exit(1);
    }
    EXPECT_EQ(worker.get(), 0);
    EXPECT_FALSE(g_workerThread.load());
    EXPECT_EQ(g_currentPort.load(), nullptr);
    return Log();
  }

  // The next press, with the receiver plugged back in and working: a fresh
  // scan from COM0 that updates it.
  void ExpectNextPressSucceeds(sim::SimReceiver& receiver) {
    receiver.HangUp();
    receiver.SetFaults({});
    Plug(receiver);
    auto worker = Press();
    const std::string log = Finish(worker, 60s);
    EXPECT_EQ(log.rfind("\r\nLooking up Varnok..\r\nCOM4 Opened\r\nChecking COM4... found a Varnok\r\n", 0), 0u)
        << log.substr(0, 200);
    EXPECT_TRUE(EndsWith(log, "Update successful\r\n")) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
    EXPECT_TRUE(receiver.HoldsImage(g_image));
    EXPECT_EQ(receiver.Stats().lastConfirmStatus, 0x11);
    EXPECT_EQ(g_buttonPresses.load(), 2);
  }
};

TEST_F(CablePulled, MidWriteEndsTheRunAtOnceAndTheNextPressUpdatesTheReceiver) {
  sim::SimReceiver receiver;
  Plug(receiver);
  auto worker = Press();
  // Well into the write pass (58 erases, then about 16 commands a block).
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (receiver.Stats().commands < 300 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(receiver.Stats().commands, 300u);
  const std::size_t atPull = Log().size();
  const auto pulled = std::chrono::steady_clock::now();
  receiver.HangUp();

  const std::string log = Finish(worker, kNoticeLimit);
  RecordProperty("milliseconds_from_pull_to_end",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - pulled)
                                      .count()));
  const std::string after = log.substr(atPull);
  EXPECT_EQ(test::Occurrences(log, "Varnok disconnected\r\n"), 1u) << after;
  EXPECT_EQ(after.find("x0.0"), std::string::npos) << "no command was sent ten times into the void: " << after;
  EXPECT_TRUE(
      EndsWith(log, "Varnok disconnected\r\nfail\r\nFirmware Update failed\r\nUpdate not successful\r\n") ||
      EndsWith(log, "Varnok disconnected\r\n<recv fail>\r\nFirmware Update failed\r\nUpdate not successful\r\n"))
      << after;
  EXPECT_EQ(g_buttonPresses.load(), 1);
  EXPECT_FALSE(receiver.HoldsImage(g_image));

  ExpectNextPressSucceeds(receiver);
}

// Where in the run the line goes dead, by the number of commands the receiver
// takes before it: the first erase, a read-back, the confirm, the reset. The
// send that the hang-up ends gets no dot: it never timed out.
struct PullPoint {
  const char* name;
  int afterCommands;
  const char* expectedEnd;
};

const PullPoint kPullPoints[] = {
    {"FirstErase", 0,
     "erase Varnok disconnected\r\nerase block 1 / 58 fail\r\nFirmware Update failed\r\nUpdate not successful\r\n"},
    {"ReadBack", 58 + 8 + 3,
     "send block 1/58 ........ ...Varnok disconnected\r\n<recv fail>\r\nFirmware Update failed\r\nUpdate not "
     "successful\r\n"},
    {"Confirm", 978,
     "\r\nVarnok disconnected\r\nUpdate confirm command failed\r\nFirmware Update failed\r\nUpdate not successful\r\n"},
    // The receiver has accepted the image; a reset it never hears leaves
    // the user to reset it by hand, and the update stands.
    {"Reset", 979,
     "Issuing cpu reset command\r\nVarnok disconnected\r\nreset command failed. Please reset the unit "
     "manually\r\nUpdated firmware was sent. Varnok will be reset with new firmware\r\nUpdate successful\r\n"},
};

void PrintTo(const PullPoint& point, std::ostream* out) { *out << point.name; }

class CablePulledAt : public CablePulled, public ::testing::WithParamInterface<PullPoint> {};

TEST_P(CablePulledAt, EndsWithOneDisconnectedLineAndTheRightOutcome) {
  sim::SimOptions options;
  options.faults.hangUpAfterCommands = GetParam().afterCommands;
  sim::SimReceiver receiver(options);
  Plug(receiver);
  auto worker = Press();
  const std::string log = Finish(worker, kNoticeLimit);
  EXPECT_TRUE(EndsWith(log, GetParam().expectedEnd)) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
  EXPECT_EQ(test::Occurrences(log, "Varnok disconnected\r\n"), 1u);
  EXPECT_EQ(log.find("x0.0"), std::string::npos);
  EXPECT_EQ(g_buttonPresses.load(), 1);

  ExpectNextPressSucceeds(receiver);
}

INSTANTIATE_TEST_SUITE_P(Command, CablePulledAt, ::testing::ValuesIn(kPullPoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
