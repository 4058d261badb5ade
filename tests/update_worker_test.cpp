// Whole updates over real pseudo-terminals against the simulated receiver:
// the scan, a clean run's transcript, and the failure paths that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firmware/firmware_image.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "link/receiver_usb_id.h"
#include "log/log.h"
#include "protocol/abandon.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/message_decoder.h"
#include "protocol/port_open.h"
#include "sim/sim_receiver.h"
#include "support/attempt_timeouts.h"
#include "tests/support/clean_run.h"
#include "tests/support/fake_usb_ports.h"
#include "tests/support/text.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"
#include "varnok_settings.h"

namespace {

using namespace std::chrono_literals;
using test::CleanRunTranscript;
using test::Dots;
using test::EndsWith;
using test::FoundOn;
using test::ImageSum;
using test::kLookingUp;

std::mutex g_textLock;
std::string g_log;
std::string g_stdout;
std::size_t g_logAtButton = std::string::npos;
std::array<std::string, kPortCount> g_ports;                  // device path per COM number, empty: none
std::vector<std::pair<std::size_t, std::size_t>> g_progress;  // (done, total) as the hook was told

void CaptureLog(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_textLock);
  g_log.append(text, length);
}

// What the worker printed on standard output without a handler of the
// front end's: the open failure's line.
void CaptureOpenFailure(const PortOpenFailure& failure) {
  std::lock_guard<std::mutex> hold(g_textLock);
  g_stdout += OpenFailureLine(failure) + "\r\n";
}

std::vector<std::pair<std::string, std::string>> g_found;  // (port, device) as the event told
std::vector<std::pair<WorkerOutcome, std::string>> g_finished;

void RecordFound(const char* port, const char* device) {
  std::lock_guard<std::mutex> hold(g_textLock);
  g_found.emplace_back(port, device);
}

void RecordProgress(std::size_t done, std::size_t total) {
  std::lock_guard<std::mutex> hold(g_textLock);
  g_progress.emplace_back(done, total);
}

void ButtonEnabled(WorkerOutcome outcome, const char* finalLine, const VerifyOutcome*) {
  std::lock_guard<std::mutex> hold(g_textLock);
  g_logAtButton = g_log.size();
  g_finished.emplace_back(outcome, finalLine);
}

const WorkerEvents kTestEvents{RecordFound, RecordProgress, CaptureOpenFailure, ButtonEnabled};

bool TestPorts(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount || g_ports[number].empty()) return false;
  std::snprintf(name, size, "%s", g_ports[number].c_str());
  return true;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ports = {};
    g_log.clear();
    g_stdout.clear();
    g_logAtButton = std::string::npos;
    g_progress.clear();
    g_found.clear();
    g_finished.clear();
    SetLogSink(CaptureLog);
    SetPortNameTable(TestPorts);
    SetWorkerEvents(&kTestEvents);
  }
  void TearDown() override {
    SetReceiverUsbIdForTesting(nullptr);
    SetInspectSysfsRoot(nullptr);
    SetAttemptTimeoutForTesting(kAttemptTimeout);
    SetAttemptTimeoutRuleForTesting(nullptr);
    SetPortNameTable(nullptr);
    SetLogSink(nullptr);
    SetWorkerEvents(nullptr);
  }

  // Starts a receiver on COM n.
  void Plug(sim::SimReceiver& receiver, int n) {
    ASSERT_TRUE(receiver.Start());
    g_ports[n] = receiver.DevicePath();
  }

  // Runs the worker as the window does; a run that outlives `limit` is a hang
  // and ends the test program rather than the suite's patience.
  std::string RunWorker(std::chrono::seconds limit, const std::string& named = {}) {
    g_workerThread.store(true);
    auto done = named.empty()
                    ? std::async(std::launch::async, UpdateWorkerMain)
                    : std::async(std::launch::async, [&named] { return UpdateWorkerOnDevice(named.c_str()); });
    if (done.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "worker still running after %llds; log so far:\n%s\n",
                   static_cast<long long>(limit.count()), g_log.c_str());
      std::_Exit(1);
    }
    EXPECT_EQ(done.get(), 0);
    EXPECT_FALSE(g_workerThread.load());
    EXPECT_EQ(g_currentPort.load(), nullptr) << "the worker leaves no port open";
    std::lock_guard<std::mutex> hold(g_textLock);
    return g_log;
  }
};

TEST_F(UpdateEndToEnd, CleanRunOnCapturedTrafficLogsTheWholeTranscriptAndFlashesTheImage) {
  sim::SimOptions options;
  options.captureFile = VARNOK_TEST_DATA_DIR "/gdl90-capture.bin";
  sim::SimReceiver receiver(options);
  Plug(receiver, 5);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log, CleanRunTranscript("COM5"));
  EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  const sim::SimStats stats = receiver.Stats();
  EXPECT_EQ(stats.lastConfirmStatus, 0x11);
  EXPECT_EQ(stats.resets, 1);
  EXPECT_EQ(stats.badResetKeys, 0);
  // The button is usable again before the final line is written.
  EXPECT_EQ(g_logAtButton, log.size() - std::string("Update successful\r\n").size());
  // Ports 0 to 4 have no device; each says so on standard output, not in the log.
  EXPECT_EQ(g_stdout,
            "COM0 not found or busy\r\nCOM1 not found or busy\r\nCOM2 not found or busy\r\n"
            "COM3 not found or busy\r\nCOM4 not found or busy\r\n");

  // The progress a front end draws: 0 as writing starts, then the bytes done
  // after each verified block, up to the whole image.
  std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, kFirmwareImageSize}};
  for (std::size_t done = 1024; done < kFirmwareImageSize; done += 1024)
    expected.emplace_back(done, kFirmwareImageSize);
  expected.emplace_back(kFirmwareImageSize, kFirmwareImageSize);
  EXPECT_EQ(g_progress, expected);
  // What happened, as values: where the receiver was found and how the run
  // ended, with the final line it logs.
  EXPECT_EQ(g_found, (std::vector<std::pair<std::string, std::string>>{{"COM5", receiver.DevicePath()}}));
  EXPECT_EQ(g_finished,
            (std::vector<std::pair<WorkerOutcome, std::string>>{{WorkerOutcome::kUpdated, "Update successful"}}));
}

// Images of other sizes than the embedded one, from one byte to the whole
// window: the last block and its last chunk are as long as the size leaves.
class UpdateOfImageSize : public UpdateEndToEnd, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void TearDown() override {
    g_image = {kFirmwareImage, kFirmwareImageSize};
    UpdateEndToEnd::TearDown();
  }
};

TEST_P(UpdateOfImageSize, EndsSuccessfulWithTheFlashHoldingThatImageAndNothingMore) {
  const std::size_t size = GetParam();
  // Neither the erased value nor the simulated flash's older firmware, and
  // flag and escape bytes to stuff.
  std::vector<uint8_t> image(size);
  uint32_t seed = 0x2545F491u + static_cast<uint32_t>(size);
  for (uint8_t& b : image) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
    if (b == 0xFF) b = 0x7E;
  }
  image[0] = 0x7D;
  g_image = image;
  sim::SimReceiver receiver;
  Plug(receiver, 0);
  const std::vector<uint8_t> before = receiver.Flash();

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log, kLookingUp + FoundOn("COM0") + test::CleanUpdateLog(image) + "Update successful\r\n");
  const std::vector<uint8_t> flash = receiver.Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash holds the image";
  // The rest of the last block is erased and never written; the blocks after
  // it are left as they were.
  const std::size_t blocksEnd = (size + 1023) / 1024 * 1024;
  EXPECT_EQ(
      std::count(flash.begin() + static_cast<long>(size), flash.begin() + static_cast<long>(blocksEnd), 0xFF),
      static_cast<long>(blocksEnd - size));
  EXPECT_TRUE(std::equal(flash.begin() + static_cast<long>(blocksEnd), flash.end(),
                         before.begin() + static_cast<long>(blocksEnd)));
  EXPECT_EQ(receiver.Stats().lastConfirmStatus, 0x11);
  EXPECT_EQ(receiver.Stats().resets, 1);
  std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, size}};
  for (std::size_t done = 1024; done < size; done += 1024) expected.emplace_back(done, size);
  expected.emplace_back(size, size);
  EXPECT_EQ(g_progress, expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, UpdateOfImageSize, ::testing::Values(1, 1024, 1025, 2048, 59392),
                         [](const auto& info) { return std::to_string(info.param); });

// The scan's one second of listening, measured from the port's open: a
// receiver whose first frame comes late in it is found, one whose first frame
// comes after it is not.
struct ListenCase {
  std::chrono::milliseconds firstFrame;  // after the open
  bool found;
};

void PrintTo(const ListenCase& c, std::ostream* os) {
  *os << "first frame " << c.firstFrame.count() << " ms after the open";
}

class ListeningSecond : public UpdateEndToEnd, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListeningSecond, HearsOnlyAFirstFrameThatComesWithinIt) {
  const ListenCase c = GetParam();
  sim::SimOptions options;
  options.traffic = false;  // started by the test, so much later than the open
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  const std::string opened = "COM0 Opened\r\n";
  std::atomic<bool> stop{false};
  std::thread starter([&] {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!stop.load() && std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard<std::mutex> hold(g_textLock);
        if (g_log.find(opened) != std::string::npos) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(c.firstFrame);
    receiver.SetTraffic(true);
  });

  const std::string log = RunWorker(60s);
  stop.store(true);
  starter.join();

  if (c.found) {
    EXPECT_EQ(log, CleanRunTranscript("COM0"));
    EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  } else {
    EXPECT_EQ(log, std::string(kLookingUp) + "COM0 Opened\r\nChecking COM0... not Varnok\r\nVarnok not found\r\n");
    EXPECT_EQ(receiver.Stats().bytesIn, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstFrame, ListeningSecond,
                         ::testing::Values(ListenCase{700ms, true}, ListenCase{1500ms, false}),
                         [](const auto& info) {
                           return "At" + std::to_string(info.param.firstFrame.count()) + "ms";
                         });

TEST_F(UpdateEndToEnd, ScanSkipsMissingAndSilentPortsAndStopsAtTheFirstReceiver) {
  sim::SimOptions quiet;
  quiet.faults.silent = true;
  sim::SimReceiver silent(quiet), receiver, later;
  Plug(silent, 1);
  g_ports[2] = "/nonexistent/ttyVARNOK";
  Plug(receiver, 3);
  Plug(later, 4);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log.substr(0, log.find("erase ")),
            "\r\nLooking up Varnok..\r\nCOM1 Opened\r\nChecking COM1... not Varnok\r\n" + FoundOn("COM3"));
  EXPECT_TRUE(EndsWith(log, "Update successful\r\n"));
  EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(later.Stats().bytesIn, 0u) << "a port after the receiver is never used";
  EXPECT_FALSE(later.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(g_stdout, "COM0 not found or busy\r\nCOM2 not found or busy\r\n");
}

struct UsbIdCase {
  const char* name;
  const char* receiverId;  // the build's, "" for none
  const char* otherId;     // what the device on COM0 says on USB; nullptr: it is not on USB
  bool named;              // COM0's device is named, as with --port, instead of the scan
  bool otherTaken;
};

// With the receiver's USB ID in the build, the scan opens no device that
// says on USB that it is something else, though it would stream GDL 90; a
// device with no USB identity, and a device named, are taken as before.
TEST_F(UpdateEndToEnd, TheScanPassesOverAUsbDeviceOfAnotherIdentity) {
  const UsbIdCase cases[] = {
      {"another USB ID is passed over", "1d6b:0104", "0403:6001", false, false},
      {"the build names none", "", "0403:6001", false, true},
      {"not on USB", "1d6b:0104", nullptr, false, true},
      {"named", "1d6b:0104", "0403:6001", true, true},
  };
  for (const UsbIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    test::FakeUsbPorts usb;
    SetInspectSysfsRoot(usb.Root().c_str());
    SetReceiverUsbIdForTesting(c.receiverId);
    sim::SimReceiver other, receiver;
    Plug(other, 0);
    Plug(receiver, 1);
    const std::string otherId = c.otherId != nullptr ? c.otherId : "";
    if (c.otherId != nullptr) usb.Plug(other.DevicePath(), "1-2", "0001", otherId.substr(0, 4), otherId.substr(5));
    usb.Plug(receiver.DevicePath(), "1-3", "0002");

    const std::string log = RunWorker(60s, c.named ? other.DevicePath() : std::string());

    const std::string passing =
        "Passing over COM0 (" + other.DevicePath() + "): USB 0403:6001, not the Varnok's USB ID 1d6b:0104\r\n";
    EXPECT_EQ(log.find(passing) != std::string::npos, !c.otherTaken) << log;
    EXPECT_TRUE(EndsWith(log, "Update successful\r\n")) << log;
    EXPECT_EQ(other.HoldsImage({kFirmwareImage, kFirmwareImageSize}), c.otherTaken);
    EXPECT_EQ(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}), !c.otherTaken);
    if (!c.otherTaken) {
      EXPECT_EQ(other.Stats().bytesIn, 0u) << "a device passed over is not written to";
      EXPECT_EQ(log.substr(0, log.find("erase ")), kLookingUp + passing + FoundOn("COM1"));
    }
  }
}

// What VARNOK_ALLOW_STANDIN holds (nullptr: not set), and whether a stand-in
// build then updates a device.
struct StandInCase {
  const char* value;
  bool allows;
};

TEST_F(UpdateEndToEnd, StandInBuildUpdatesADeviceOnlyWithTheSettingExactlyOne) {
  if (!kStandInFirmware) GTEST_SKIP() << "this build embeds a real image";
  const StandInCase cases[] = {
      {nullptr, false}, {"0", false},  {"", false},   {"yes", false}, {"true", false},
      {"01", false},    {"1 ", false}, {" 1", false}, {"1", true},
  };
  const char* inherited = std::getenv("VARNOK_ALLOW_STANDIN");
  const std::string allow = inherited != nullptr ? inherited : "";
  for (const StandInCase& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? std::string("unset") : "'" + std::string(c.value) + "'");
    sim::SimReceiver receiver;
    Plug(receiver, 0);
    g_log.clear();
    g_logAtButton = std::string::npos;
    if (c.value == nullptr)
      unsetenv("VARNOK_ALLOW_STANDIN");
    else
      setenv("VARNOK_ALLOW_STANDIN", c.value, 1);
    const std::string log = RunWorker(60s);
    if (c.allows) {
      EXPECT_TRUE(log.starts_with(kLookingUp + FoundOn("COM0"))) << log.substr(0, 300);
      EXPECT_TRUE(EndsWith(log, "Update successful\r\n"));
      EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
      EXPECT_EQ(LastWorkerOutcome(), WorkerOutcome::kUpdated);
      continue;
    }
    EXPECT_EQ(log,
              "This build carries a stand-in image, not Varnok firmware: it updates only a simulated "
              "receiver\r\nUpdate not successful\r\n");
    EXPECT_EQ(g_logAtButton, log.find("Update not successful")) << "the button is usable again";
    EXPECT_EQ(receiver.Stats().bytesIn, 0u);
    EXPECT_EQ(LastWorkerOutcome(), WorkerOutcome::kFailed);
  }
  if (inherited != nullptr)
    setenv("VARNOK_ALLOW_STANDIN", allow.c_str(), 1);
  else
    unsetenv("VARNOK_ALLOW_STANDIN");
}

// "COM0 not found or busy" to "COM<last> not found or busy", one a line.
std::string NotFound(int last) {
  std::string lines;
  for (int n = 0; n <= last; ++n) lines += "COM" + std::to_string(n) + " not found or busy\r\n";
  return lines;
}

TEST_F(UpdateEndToEnd, NoPortsAtAllEndsInNotFound) {
  EXPECT_EQ(RunWorker(10s), "\r\nLooking up Varnok..\r\nVarnok not found\r\n");
  EXPECT_NE(g_logAtButton, std::string::npos);
  EXPECT_EQ(g_stdout, NotFound(59)) << "the scan tries COM0 to COM59, not COM60";
  EXPECT_TRUE(g_found.empty());
  EXPECT_EQ(g_finished,
            (std::vector<std::pair<WorkerOutcome, std::string>>{{WorkerOutcome::kNotFound, "Varnok not found"}}));
}

TEST_F(UpdateEndToEnd, AReceiverOnTheLastPortCOM59IsFoundAndUpdated) {
  sim::SimReceiver receiver;
  Plug(receiver, 59);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log.substr(0, log.find("erase ")), kLookingUp + FoundOn("COM59"));
  EXPECT_TRUE(EndsWith(log, "Update successful\r\n"));
  EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(g_stdout, NotFound(58));
}

TEST_F(UpdateEndToEnd, APortWhoseFramesAllFailTheirCheckIsNotTakenForTheReceiver) {
  sim::SimOptions options;
  options.faults.badCheckSequence = 1.0;  // nothing it sends passes the check sequence
  sim::SimReceiver foreign(options), receiver;
  Plug(foreign, 0);
  Plug(receiver, 1);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log.substr(0, log.find("erase ")),
            "\r\nLooking up Varnok..\r\nCOM0 Opened\r\nChecking COM0... not Varnok\r\n" + FoundOn("COM1"));
  EXPECT_TRUE(EndsWith(log, "Update successful\r\n"));
  EXPECT_TRUE(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
  EXPECT_EQ(foreign.Stats().commands, 0u) << "nothing is sent to a device that is not the receiver";
}

// A device that streams GDL 90 but has answered no command since its port
// opened is given up at the first erase's tenth send, with the likely cause;
// the run ends there. Counted in sends, not seconds: ten attempt time-outs.
TEST_F(UpdateEndToEnd, ADeviceThatNeverAnswersIsGivenUpAtItsFirstCommandsTenthSend) {
  sim::SimOptions options;
  options.faults.dropReplies = 1.0;  // its traffic goes on; no command is answered
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  SetAttemptTimeoutForTesting(20ms);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log.substr(log.find("erase ")), "erase " + Dots(kSendAttempts) + "Varnok is not answering\r\n" +
                                                kNeverAnsweredCause +
                                                "\r\nerase block 1 / 58 fail\r\nFirmware Update failed\r\n"
                                                "Update not successful\r\n");
  EXPECT_EQ(receiver.Stats().commands, static_cast<uint64_t>(kSendAttempts));
}

// Receivers that stream and have answered, but then answer no command with a
// reply it accepts: one that falls silent after its first erase, and one in
// the wrong mode that refuses every command with a reply naming another.
struct Unanswering {
  const char* name;
  sim::SimFaults faults;
  int answered;  // erases answered before it stops
};

const Unanswering kUnanswering[] = {
    {"SilentAfterTheFirstErase",
     [] {
       sim::SimFaults f;
       f.silentAfterCommands = 1;  // its traffic goes on
       return f;
     }(),
     1},
    {"RefusesNamingAnotherCommand",
     [] {
       sim::SimFaults f;
       f.refuseWithCode = kCmdWriteChunk;
       return f;
     }(),
     0},
};

class UpdateUnanswered : public UpdateEndToEnd, public ::testing::WithParamInterface<Unanswering> {};

TEST_P(UpdateUnanswered, IsGivenUpAfterFiftySends) {
  sim::SimOptions options;
  options.faults = GetParam().faults;
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  const int answered = GetParam().answered;
  test::ShortWaitForSends(answered + 1, test::kEverySendAfter, 20ms);  // the answered ones wait in full

  const std::string log = RunWorker(60s);

  const std::string block = std::to_string(answered + 1);
  std::string expected = "erase " + Dots(static_cast<std::size_t>(answered));
  for (int i = 0; i < 5; ++i) expected += "..........x0.0 erase block " + block + " / 58 fail\r\n";
  expected += ".Varnok is not answering\r\nerase block " + std::to_string(answered + 2) +
              " / 58 fail\r\nFirmware Update failed\r\nUpdate not successful\r\n";
  EXPECT_EQ(log.substr(log.find("erase ")), expected);
  EXPECT_EQ(receiver.Stats().commands, static_cast<uint64_t>(answered + kUnansweredSendLimit + 1));
}

INSTANTIATE_TEST_SUITE_P(Receiver, UpdateUnanswered, ::testing::ValuesIn(kUnanswering),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that refuses every command with a reply naming no command: the
// erases and writes take it (their reply is not examined), and the first
// read-back, which only a read-chunk reply answers, fails the block three
// times. Nothing was written.
TEST_F(UpdateEndToEnd, AReceiverThatRefusesEveryCommandFailsAtTheFirstReadBack) {
  sim::SimOptions options;
  options.faults.refuseWithCode = 0;
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  SetAttemptTimeoutRuleForTesting([](uint8_t code, const uint8_t*, std::size_t) {
    return code == kCmdReadChunk ? std::chrono::milliseconds(20) : kAttemptTimeout;
  });

  const std::string log = RunWorker(60s);

  std::string expected = "erase " + Dots(58) + "ok\r\n";
  for (int attempt = 0; attempt < 3; ++attempt)
    expected += "send block 1/58 " + Dots(8) + " " + Dots(10) + "x0.0 <recv fail>\r\n.";
  expected += "Firmware Update failed\r\nUpdate not successful\r\n";
  EXPECT_EQ(log.substr(log.find("erase ")), expected);
  EXPECT_EQ(receiver.Stats().commandsByCode[kCmdConfirm], 0u);
}

// Odd sends are the ones a receiver answering every second command leaves
// unanswered: only their waits are kept short, so that a slow machine cannot
// turn the answer to an even one into a time-out. The reset's too: the
// receiver restarts on one it leaves unanswered, and hears nothing for a while.
std::atomic<int> g_sendsTimed{0};
std::chrono::milliseconds ShortWaitForOddSendsAndTheReset(uint8_t code, const uint8_t* payload,
                                                          std::size_t length) {
  const bool odd = ++g_sendsTimed % 2 == 1;
  const bool reset =
      code == kCmdConfirm && length >= 2 && payload[0] == kResetKey[0] && payload[1] == kResetKey[1];
  return odd || reset ? 20ms : kAttemptTimeout;
}

// The sends without an accepted reply are counted afresh at each run: after
// a run that gave its receiver up, a receiver that leaves the first send of
// every command unanswered (one short wait each, and never ten in a row) is
// updated, not given up at its first silent send.
TEST_F(UpdateEndToEnd, ARunAfterOneThatGaveUpCountsItsUnansweredSendsAfresh) {
  g_image = {kFirmwareImage, kBlockSize};  // one block: few commands, few waits
  struct WholeImageAfter {
    ~WholeImageAfter() { g_image = {kFirmwareImage, kFirmwareImageSize}; }
  } restore;
  sim::SimOptions stopsAnswering;
  stopsAnswering.faults.silentAfterCommands = 3;  // answers, then only streams
  {
    sim::SimReceiver first(stopsAnswering);
    Plug(first, 0);
    SetAttemptTimeoutForTesting(20ms);
    const std::string log = RunWorker(60s);
    ASSERT_NE(log.find("Varnok is not answering\r\n"), std::string::npos) << log;
  }
  g_log.clear();
  sim::SimOptions everySecond;
  everySecond.faults.answerEveryKth = 2;
  sim::SimReceiver second(everySecond);
  Plug(second, 0);
  SetAttemptTimeoutForTesting(kAttemptTimeout);
  g_sendsTimed.store(0);
  SetAttemptTimeoutRuleForTesting(ShortWaitForOddSendsAndTheReset);

  const std::string log = RunWorker(60s);

  EXPECT_EQ(log.find("not answering"), std::string::npos) << log;
  EXPECT_TRUE(EndsWith(log, "Update successful\r\n")) << log;
  EXPECT_TRUE(second.HoldsImage({kFirmwareImage, kBlockSize}));
}

// Failure paths: what the receiver does wrong, and how the log must end.
struct FailureCase {
  const char* name;
  sim::SimFaults faults;
  const char* expectedEnd;
  const char* onceInLog;   // must appear exactly once, or nullptr
  const char* neverInLog;  // the run must stop before this, or nullptr
  bool flashHoldsImage;
};

sim::SimFaults Faults(void (*set)(sim::SimFaults&)) {
  sim::SimFaults f;
  set(f);
  return f;
}

const FailureCase kFailureCases[] = {
    {"ChecksumFailureStatus", Faults([](sim::SimFaults& f) { f.confirmStatus = 0xEE; }),
     "\r\nUpdate verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n",
     "returned cs=", "Issuing", true},
    {"UnknownStatus", Faults([](sim::SimFaults& f) { f.confirmStatus = 0x42; }),
     "\r\nUpdate verify unknown failure <42>\r\nFirmware Update failed\r\nUpdate not successful\r\n",
     "returned cs=", "Issuing", true},
    {"NoReplyToReset", Faults([](sim::SimFaults& f) { f.ignoreReset = true; }),
     "Issuing cpu reset command\r\n..........x0.0 reset command failed. Please reset the unit "
     "manually\r\nUpdated firmware was sent. Varnok will be reset with new firmware\r\nUpdate successful\r\n",
     "returned cs=", nullptr, true},
    {"FlashThatNeverHoldsWhatIsWritten", Faults([](sim::SimFaults& f) { f.corruptBytes = 1.0; }),
     " bytes>\r\n.Firmware Update failed\r\nUpdate not successful\r\n", nullptr, "Checksum passed", false},
    // The receiver holds something else than the image and approves it all
    // the same, returning the checksum of what it holds.
    {"ApprovalWithAnotherChecksum", Faults([](sim::SimFaults& f) {
       f.disturbBeforeConfirm = true;
       f.approveAnySum = true;
     }),
     "\r\nUpdate verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n",
     "returned cs=", "Issuing", false},
    // An approval nobody asked for, a millisecond behind each read-back
    // reply, and the real answer to the confirm a refusal.
    {"StrayApprovalBehindTheLastReadBack", Faults([](sim::SimFaults& f) {
       f.approvalBehindReadMs = 1;
       f.confirmStatus = 0xEE;
     }),
     "\r\nUpdate verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n",
     "returned cs=", "Issuing", true},
    {"ReceiverVanishesMidRun", Faults([](sim::SimFaults& f) { f.hangUpAfterCommands = 300; }),
     "Firmware Update failed\r\nUpdate not successful\r\n", "Varnok disconnected\r\n", "Checksum passed", false},
};

class UpdateFailure : public UpdateEndToEnd, public ::testing::WithParamInterface<FailureCase> {};

// Short waits for the reset, which one of these receivers never answers; the
// full time-out for every other command, so that no reply can come too late.
std::chrono::milliseconds ShortWaitForTheReset(uint8_t code, const uint8_t* payload, std::size_t length) {
  const bool reset =
      code == kCmdConfirm && length >= 2 && payload[0] == kResetKey[0] && payload[1] == kResetKey[1];
  return reset ? 50ms : kAttemptTimeout;
}

TEST_P(UpdateFailure, EndsAsTheReceiverDeserves) {
  const FailureCase& c = GetParam();
  sim::SimOptions options;
  options.faults = c.faults;
  sim::SimReceiver receiver(options);
  Plug(receiver, 2);
  SetAttemptTimeoutRuleForTesting(ShortWaitForTheReset);

  const std::string log = RunWorker(60s);

  EXPECT_TRUE(EndsWith(log, c.expectedEnd)) << log.substr(log.size() > 600 ? log.size() - 600 : 0);
  if (c.onceInLog != nullptr) {
    const std::size_t at = log.find(c.onceInLog);
    EXPECT_NE(at, std::string::npos) << c.onceInLog;
    EXPECT_EQ(log.find(c.onceInLog, at + 1), std::string::npos) << c.onceInLog;
  }
  if (c.neverInLog != nullptr) {
    EXPECT_EQ(log.find(c.neverInLog), std::string::npos) << c.neverInLog;
  }
  EXPECT_EQ(receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}), c.flashHoldsImage);
}

INSTANTIATE_TEST_SUITE_P(Receiver, UpdateFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Late and doubled replies to the last commands, around the confirm: erase
// replies (no command at the end of a run awaits one), the first as the
// write pass ends, on the worker's own thread, so before any wait for a
// quiet line can begin; then one every few milliseconds from a thread of
// their own, for about a tenth of a second. Each is timed just before and
// just after it is handed to the decoder, and so is each command's write.
namespace stray {
using Clock = std::chrono::steady_clock;
std::mutex g_lock;
std::vector<std::pair<Clock::time_point, Clock::time_point>> g_replies;  // (before, after)
std::vector<Clock::time_point> g_writes;
std::thread g_publisher;

void PublishOne() {
  static const uint8_t kEraseReply[] = {0x7C, 61, 64, 0x11, 0x00, 0x00};
  const auto before = Clock::now();
  OnVendorMessage(kEraseReply, sizeof kEraseReply);
  const auto after = Clock::now();
  std::lock_guard<std::mutex> hold(g_lock);
  g_replies.emplace_back(before, after);
}

void StartAtTheLastBlock(std::size_t done, std::size_t total) {
  if (done != total || g_publisher.joinable()) return;
  PublishOne();
  g_publisher = std::thread([] {
    for (const auto end = Clock::now() + 120ms; Clock::now() < end;) {
      std::this_thread::sleep_for(3ms);
      PublishOne();
    }
  });
}

void RecordWrite() {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> hold(g_lock);
  g_writes.push_back(now);
}
}  // namespace stray

// The confirm goes out only once the line has carried no command reply for
// 25 ms, each reply starting that time again: a stray a few milliseconds
// behind another is waited out, and so is a run of them. Strays that came
// with no 25 ms between them (as their times bound it, however the machine
// was loaded) could not have let the quiet end before 25 ms after the last
// of them; the confirm's write must come after that.
TEST_F(UpdateEndToEnd, TheConfirmWaitsForTwentyFiveQuietMillisecondsAfterTheLastStrayReply) {
  constexpr auto kQuiet = 25ms;
  stray::g_replies.clear();
  stray::g_writes.clear();
  static const WorkerEvents kEvents{.progress = stray::StartAtTheLastBlock};
  SetWorkerEvents(&kEvents);
  SetBeforeWriteHookForTesting(stray::RecordWrite);
  sim::SimReceiver receiver;
  Plug(receiver, 0);

  const std::string log = RunWorker(60s);
  SetBeforeWriteHookForTesting(nullptr);
  ASSERT_TRUE(stray::g_publisher.joinable());
  stray::g_publisher.join();

  EXPECT_TRUE(EndsWith(log, "Update successful\r\n")) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
  const auto& replies = stray::g_replies;
  const auto confirm = std::find_if(stray::g_writes.begin(), stray::g_writes.end(),
                                    [&](const auto& at) { return at > replies.front().second; });
  ASSERT_NE(confirm, stray::g_writes.end()) << "no command after the write pass";
  // The strays up to the first that may have come 25 ms after the one before.
  std::size_t run = 1;
  while (run < replies.size() && replies[run].second - replies[run - 1].first < kQuiet) ++run;
  const auto lastOfRun = replies[run - 1].first;
  EXPECT_GE(*confirm - lastOfRun, kQuiet)
      << "the confirm went out "
      << std::chrono::duration_cast<std::chrono::microseconds>(*confirm - lastOfRun).count() << " us after stray "
      << run << " of " << replies.size() << " (before it if negative), none of them 25 ms after the one before";
}

// Right after every wait took its reply, an approval of the image with its
// own checksum lands in the slot: a decision that looked at the slot again
// instead of at the reply its wait accepted would report a refusal as success.
void PublishApprovalOfTheImage() {
  const uint16_t sum = ImageSum();
  const uint8_t approval[] = {0x7C, 61, 63, 0x11, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  OnVendorMessage(approval, sizeof approval);
}

TEST_F(UpdateEndToEnd, ARefusedConfirmStaysRefusedWhateverLandsAfterItsReplyWasTaken) {
  sim::SimOptions options;
  options.faults.confirmStatus = 0xEE;
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  SetReplyTakenHookForTesting(PublishApprovalOfTheImage);

  const std::string log = RunWorker(60s);
  SetReplyTakenHookForTesting(nullptr);

  EXPECT_TRUE(
      EndsWith(log, "\r\nUpdate verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n"))
      << log.substr(log.size() > 400 ? log.size() - 400 : 0);
  EXPECT_EQ(receiver.Stats().resets, 0);
}

// A second answer to the confirm, published right after its first was taken
// (an approval of the image): a copy changes nothing, anything else leaves
// the approval unproven and no reset goes out.
struct SecondAnswer {
  const char* name;
  uint8_t status;
  bool otherSum;
  const char* expectedEnd;
};

const SecondAnswer kSecondAnswers[] = {
    {"SameApproval", 0x11, false,
     "Issuing cpu reset command\r\nUpdated firmware was sent. Varnok will be reset with new firmware\r\n"
     "Update successful\r\n"},
    {"ChecksumFailure", 0xEE, false,
     "\r\nUpdate verify checksum failure\r\nFirmware Update failed\r\nUpdate not successful\r\n"},
    {"UnknownStatus", 0x42, false,
     "\r\nUpdate verify unknown failure <42>\r\nFirmware Update failed\r\nUpdate not successful\r\n"},
    {"ApprovalOfAnotherSum", 0x11, true,
     "\r\nUpdate verify unknown failure <11>\r\nFirmware Update failed\r\nUpdate not successful\r\n"},
};

const SecondAnswer* g_secondAnswer = nullptr;

// After every wait; only the confirm's wait awaits a reply naming 63.
void PublishSecondAnswer() {
  const uint16_t sum = static_cast<uint16_t>(ImageSum() + (g_secondAnswer->otherSum ? 1 : 0));
  const uint8_t answer[] = {
      0x7C, 61, 63, g_secondAnswer->status, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  OnVendorMessage(answer, sizeof answer);
}

class ConfirmAnsweredTwice : public UpdateEndToEnd, public ::testing::WithParamInterface<SecondAnswer> {};

TEST_P(ConfirmAnsweredTwice, StandsOnlyWhenBothAnswersAgree) {
  g_secondAnswer = &GetParam();
  sim::SimReceiver receiver(sim::SimOptions{});
  Plug(receiver, 0);
  SetReplyTakenHookForTesting(PublishSecondAnswer);

  const std::string log = RunWorker(60s);
  SetReplyTakenHookForTesting(nullptr);

  EXPECT_TRUE(EndsWith(log, GetParam().expectedEnd)) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
  EXPECT_EQ(receiver.Stats().resets, std::string(GetParam().name) == "SameApproval" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ConfirmAnsweredTwice, ::testing::ValuesIn(kSecondAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateEndToEnd, ABlockWhoseEraseIsNeverAnsweredIsWrittenAndErasedAgainAfterEachFailedAttempt) {
  sim::SimOptions options;
  options.faults.neverEraseBlock = 3;
  sim::SimReceiver receiver(options);
  Plug(receiver, 1);
  // Only the never-answered erase waits briefly: an answered command that
  // timed out would add a dot.
  SetAttemptTimeoutRuleForTesting([](uint8_t code, const uint8_t* payload, std::size_t length) {
    const uint16_t block4 = FlashAddress16(3, 0);
    const bool neverAnswered =
        code == kCmdEraseBlock && length == 2 && payload[0] == (block4 >> 8) && payload[1] == (block4 & 0xFF);
    return neverAnswered ? 20ms : kAttemptTimeout;
  });

  const std::string log = RunWorker(60s);

  const std::string eraseFail = "..........x0.0 erase block 4 / 58 fail\r\n";
  std::string erasePass = "erase ...";
  for (int i = 0; i < 5; ++i) erasePass += eraseFail;
  EXPECT_NE(log.find(erasePass + Dots(54) + "ok\r\n"), std::string::npos)
      << "five erase attempts, then the pass goes on";
  // The block still holds the old firmware, so writing over it cannot give the
  // image back: three attempts, each followed by one more (unanswered) erase.
  EXPECT_NE(log.find("send block 4/58 ........ ........<verify fail"), std::string::npos);
  EXPECT_TRUE(EndsWith(log, "bytes>\r\n" + eraseFail + "Firmware Update failed\r\nUpdate not successful\r\n"));
  std::size_t attempts = 0;
  for (std::size_t at = log.find("send block 4/58"); at != std::string::npos;
       at = log.find("send block 4/58", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(log.find("send block 5/58"), std::string::npos);
}

}  // namespace

namespace {

// The simulated receiver keeps its own reset key, as a real one does: an
// updater built with another key sends a reset that is not carried out.
TEST_F(UpdateEndToEnd, TheReceiverResetsOnlyOnItsOwnKeyAndTheBuildsKeyIsIt) {
  sim::SimReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  ASSERT_TRUE(OpenCurrentDevice(receiver.DevicePath().c_str()));
  // Answered first: a receiver that has never answered on its port would be
  // given up at the refused reset's tenth send.
  const std::array<uint8_t, 2> erase = ErasePayload(0x1180);
  ASSERT_TRUE(SendCommandWait(kCmdEraseBlock, erase.data(), erase.size()));
  SetAttemptTimeoutForTesting(20ms);
  ConfirmPayload other = MakeResetPayload(kFirmwareImageSize, ImageSum());
  std::swap(other[0], other[1]);  // the key's two bytes the wrong way round
  EXPECT_FALSE(SendCommandWait(kCmdConfirm, other.data(), other.size())) << "refused, not answered";
  EXPECT_EQ(receiver.Stats().resets, 0);
  EXPECT_EQ(receiver.Stats().badResetKeys, kSendAttempts);

  SetAttemptTimeoutForTesting(kAttemptTimeout);
  const ConfirmPayload reset = MakeResetPayload(kFirmwareImageSize, ImageSum());
  EXPECT_TRUE(SendCommandWait(kCmdConfirm, reset.data(), reset.size()));
  EXPECT_EQ(receiver.Stats().resets, 1) << "the build's reset key is not the receiver's";
  CloseCurrentPort();
}

}  // namespace

namespace {

// Ctrl-C or a closed window while a port is being listened to: the listen
// heard too little to say the port holds no receiver.
TEST_F(UpdateEndToEnd, AnAbandonedListenGivesNoVerdictOnThePort) {
  sim::SimOptions options;
  options.faults.silent = true;
  sim::SimReceiver receiver(options);
  Plug(receiver, 0);
  g_workerThread.store(true);
  g_portAbandoned.store(false);
  auto done = std::async(std::launch::async, UpdateWorkerMain);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_textLock);
      if (g_log.find("Checking COM0... ") != std::string::npos) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scan never listened on COM0";
    std::this_thread::sleep_for(1ms);
  }
  AbandonWorker();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the abandon did not end the listen";
  g_portAbandoned.store(false);
  std::lock_guard<std::mutex> hold(g_textLock);
  EXPECT_EQ(g_log, std::string(kLookingUp) + "COM0 Opened\r\nChecking COM0... \r\nVarnok not found\r\n");
}

TEST(ClaimWorker, StartsOneWorkerAtATimeAndClearsTheLastRunsAbandon) {
  ASSERT_FALSE(g_workerThread.load());
  AbandonWorker();  // the last run was ended with Ctrl-C
  ASSERT_TRUE(g_portAbandoned.load());
  EXPECT_TRUE(ClaimWorker());
  EXPECT_FALSE(g_portAbandoned.load()) << "the new run would open no port";
  EXPECT_TRUE(g_workerThread.load());
  EXPECT_FALSE(ClaimWorker()) << "a second worker while one runs";
  g_workerThread.store(false);
}

}  // namespace
