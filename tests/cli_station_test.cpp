// The station: varnok-flash updating several simulated receivers at once
// (--port given more than once, --all), one after another as they appear in
// a port table (--watch), and its --json lines read back with a JSON parser
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/station/station.h"
#include "firmware/firmware_image.h"
#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "support/fake_usb_ports.h"
#include "support/json_lines.h"
#include "support/port_table_file.h"
#include "support/run_flash.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::EventsNamed;
using test::FakeUsbPorts;
using test::Finished;
using test::JsonLines;
using test::PortTableFile;
using test::RunFlash;

constexpr int kRefusedChecksum = 0xEE;  // the receiver's confirm status on a checksum failure

// Where in the lines the first `event` of `device` stands, or -1.
long IndexOf(const std::vector<json>& lines, const std::string& event, const std::string& device) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].value("event", "") == event && lines[i].value("device", "") == device)
      return static_cast<long>(i);
  return -1;
}

// A receiver whose update takes a few seconds: long enough that two started
// together are seen to overlap, short enough for a test.
sim::SimOptions SlowFlash(int confirmStatus = -1) {
  sim::SimOptions options;
  options.writeMicros = 4000;
  options.faults.confirmStatus = confirmStatus;
  return options;
}

bool Holds(const sim::SimReceiver& receiver) { return receiver.HoldsImage({kFirmwareImage, kFirmwareImageSize}); }

struct AtOnceCase {
  const char* name;
  int secondConfirm;  // the second receiver's confirm status, -1: it approves
  bool json;
  int status;
};

TEST(CliStation, ReceiversAtOnceEachInARunOfItsOwn) {
  const AtOnceCase cases[] = {
      {"both updated, the transcript's summary", -1, false, 0},
      {"one refusing the checksum gives its status, as JSON", kRefusedChecksum, true, 1},
  };
  for (const AtOnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimReceiver first(SlowFlash());
    sim::SimReceiver second(SlowFlash(c.secondConfirm));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    const std::string a = first.DevicePath(), b = second.DevicePath();
    std::vector<std::string> args = {"--port", a, "--port", b};
    if (c.json) args.push_back("--json");
    std::string stateDir = (std::filesystem::temp_directory_path() / "varnok-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(stateDir.data()), nullptr);
    const char* state = stateDir.c_str();
    const Finished run = RunFlash(args, {}, true, {std::string("XDG_STATE_HOME=") + state});
    // Each run keeps its own log file, the transcript whole, --json or not.
    std::multiset<std::string> finalLines;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(state) + "/varnok")) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string log = test::RunLogTranscript({std::istreambuf_iterator<char>(file), {}});
      EXPECT_TRUE(log.starts_with("\r\nLooking up Varnok..\r\n")) << entry.path();
      finalLines.insert(log.substr(log.rfind("\r\n", log.size() - 3) + 2));
    }
    std::filesystem::remove_all(state);
    EXPECT_EQ(finalLines, (std::multiset<std::string>{
                              "Update successful\r\n",
                              c.secondConfirm < 0 ? "Update successful\r\n" : "Update not successful\r\n"}));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(Holds(first));
    EXPECT_EQ(first.Stats().resets, 1);
    EXPECT_EQ(second.Stats().resets, c.secondConfirm < 0 ? 1 : 0);
    EXPECT_EQ(second.Stats().confirms, 1);
    if (!c.json) {
      EXPECT_NE(run.out.find(a + ": Update successful, "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(b + ": Update successful, "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("\ndevice "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("\n2 of 2 receivers updated in "), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "") << "no progress lines when standard error is not a terminal";
      continue;
    }
    const std::vector<json> lines = JsonLines(run.out);
    // Both were found before either had finished: they ran at once.
    for (const std::string& device : {a, b}) {
      ASSERT_GE(IndexOf(lines, "found", device), 0) << device;
      ASSERT_GE(IndexOf(lines, "result", device), 0) << device;
      EXPECT_GE(IndexOf(lines, "progress", device), 0) << device;
    }
    EXPECT_LT(IndexOf(lines, "found", b), IndexOf(lines, "result", a));
    EXPECT_LT(IndexOf(lines, "found", a), IndexOf(lines, "result", b));
    std::map<std::string, json> results;
    for (const json& result : EventsNamed(lines, "result")) results[result["device"]] = result;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[a]["status"], 0);
    EXPECT_EQ(results[a]["result"], "Update successful");
    EXPECT_EQ(results[b]["status"], 1);
    EXPECT_EQ(results[b]["result"], "Update not successful");
    EXPECT_GT(results[b]["seconds"].get<double>(), 0.0);
    // The transcript is there line by line, the failure's reason included.
    bool refused = false;
    for (const json& log : EventsNamed(lines, "log"))
      refused |= log["device"] == b && log["text"] == "Update verify checksum failure\r\n";
    EXPECT_TRUE(refused);
    ASSERT_FALSE(lines.empty());
    const json& summary = lines.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["status"], 1);
    EXPECT_EQ(summary["receivers"], 2);
    EXPECT_EQ(summary["updated"], 1);
    ASSERT_EQ(summary["units"].size(), 2u);
    for (const json& unit : summary["units"]) {
      EXPECT_EQ(unit["status"], unit["device"] == a ? 0 : 1);
      // The run's own memory, as it said in its result, not what the wait
      // for it reports (at least the station's size when it started it).
      ASSERT_TRUE(results[unit["device"]].contains("max_rss_kib"));
      EXPECT_GT(unit["max_rss_kib"].get<double>(), 0.0);
      EXPECT_EQ(unit["max_rss_kib"], results[unit["device"]]["max_rss_kib"]);
    }
  }
}

// How each kind of unit's run ends, best first: the station's status is the
// worst of its units'. A new kind goes in at its rank.
struct UnitKind {
  const char* name;
  int status;
};
const UnitKind kBestFirst[] = {
    {"updated", kExitUpdated}, {"not found", kExitNotFound},
    {"busy", kExitBusy},       {"no permission", kExitNoPermission},
    {"failed", kExitFailed},   {"interrupted", kExitInterrupted},
};

TEST(CliStation, WorstStatusOfEachPairOfUnits) {
  for (std::size_t i = 0; i < std::size(kBestFirst); ++i) {
    for (std::size_t j = 0; j < std::size(kBestFirst); ++j) {
      const UnitKind& a = kBestFirst[i];
      const UnitKind& b = kBestFirst[j];
      EXPECT_EQ(WorseStatus(a.status, b.status), kBestFirst[std::max(i, j)].status) << a.name << " and " << b.name;
    }
  }
}

// A device name that ends in its own colon, as Windows' "COM5:" does, gets
// no second one in the unit's result line.
TEST(CliStation, ADeviceNameEndingInAColonGetsNoSecondInItsLine) {
  sim::SimReceiver first, second;
  ASSERT_TRUE(first.Start() && second.Start());
  std::string dir = (std::filesystem::temp_directory_path() / "varnok-colon-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string named = dir + "/COM5:";
  std::filesystem::create_symlink(first.DevicePath(), named);
  const Finished run = RunFlash({"--port", named, "--port", second.DevicePath()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string lines = "\n" + run.out;
  EXPECT_NE(lines.find("\n" + named + " Update successful, "), std::string::npos) << run.out;
  EXPECT_EQ(lines.find("::"), std::string::npos) << run.out;
  EXPECT_NE(lines.find("\n" + second.DevicePath() + ": Update successful, "), std::string::npos) << run.out;
}

// Under --port every device named is a receiver of the station's, one where
// none is found included; a failed update outranks it, whichever comes first.
TEST(CliStation, AFailedUpdateBesideADeviceWithoutAReceiverExitsOne) {
  struct Case {
    const char* name;
    int firstConfirm, secondConfirm;  // -1: approves, -2: no receiver (silent)
    int status;
  };
  const Case cases[] = {
      {"refused, then none", kRefusedChecksum, -2, kExitFailed},
      {"none, then refused", -2, kRefusedChecksum, kExitFailed},
      {"updated, then none", -1, -2, kExitNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = [](int confirm) {
      sim::SimOptions o;
      o.faults.silent = confirm == -2;
      o.faults.confirmStatus = confirm >= 0 ? confirm : -1;
      return o;
    };
    sim::SimReceiver first(options(c.firstConfirm)), second(options(c.secondConfirm));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    const Finished run = RunFlash({"--port", first.DevicePath(), "--port", second.DevicePath(), "--json"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    const json summary = lines.back();
    EXPECT_EQ(summary["status"], c.status);
    EXPECT_EQ(summary["receivers"], 2) << "the device without a receiver counts under --port";
    EXPECT_EQ(summary["updated"], c.firstConfirm == -1 ? 1 : 0);
  }
}

TEST(CliStation, AllTakesTheReceiversOfThePortTable) {
  sim::SimReceiver first(SlowFlash()), second(SlowFlash());
  sim::SimOptions silentOptions;
  silentOptions.faults.silent = true;
  sim::SimReceiver silent(silentOptions);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(silent.Start());
  PortTableFile table;
  table.Write({first.DevicePath(), "-", "/nonexistent/ttyACM2", silent.DevicePath(), second.DevicePath()});
  const Finished run = RunFlash({"--all", "--json"}, {}, true, {table.Environment()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Holds(first));
  EXPECT_TRUE(Holds(second));
  const json summary = JsonLines(run.out).back();
  EXPECT_EQ(summary["receivers"], 2) << "the silent device is no receiver";
  EXPECT_EQ(summary["updated"], 2);

  // A table without a receiver ends as a scan that found none.
  table.Write({silent.DevicePath()});
  const Finished none = RunFlash({"--all"}, {}, true, {table.Environment()});
  EXPECT_EQ(none.status, 2) << none.out << none.err;

  // A device another program holds may well be a receiver (ModemManager
  // probes a freshly plugged one): it is one not updated, not one absent.
  sim::SimReceiver held;
  ASSERT_TRUE(held.Start());
  SerialChannel* holder = SerialOpen(held.DevicePath().c_str(), kLineBaud);
  ASSERT_NE(holder, nullptr) << SerialLastError();
  table.Write({silent.DevicePath(), held.DevicePath()});
  const Finished busy = RunFlash({"--all", "--json"}, {}, true, {table.Environment()});
  SerialClose(holder);
  EXPECT_EQ(busy.status, 75) << busy.out << busy.err;
  const json busySummary = JsonLines(busy.out).back();
  EXPECT_EQ(busySummary["receivers"], 1);
  EXPECT_EQ(busySummary["updated"], 0);
  const json heldRow = busySummary["units"].back();
  EXPECT_EQ(heldRow["device"], held.DevicePath());
  EXPECT_EQ(heldRow["result"], "device busy");
  EXPECT_EQ(heldRow["outcome"], "busy");
  EXPECT_EQ(held.Stats().bytesIn, 0u);
}

// The station's output that takes nothing (a pipe nobody reads, a terminal
// held by Ctrl-S) must not keep Ctrl-C from stopping every run.
TEST(CliStation, CtrlCStopsEveryRunWhileTheOutputTakesNothing) {
  sim::SimOptions paced;
  paced.baud = kLineBaud;  // a run of seconds, to be interrupted in the middle
  sim::SimReceiver first(paced), second(paced);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  int unread = -1, full = -1;
  ASSERT_TRUE(test::FullPipe(unread, full));
  bool sent = false;
  test::NextStepWithin(20s, "the 200th command to each receiver");
  const Finished run = RunFlash(
      {"--port", first.DevicePath(), "--port", second.DevicePath(), "--json"},
      [&](pid_t station, const std::string&) {
        if (sent || first.Stats().commands < 200 || second.Stats().commands < 200) return;
        test::Interrupt(station);
        sent = true;
      },
      true, {}, full);
  close(unread);
  close(full);
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_EQ(first.Stats().resets, 0) << "the run went on after Ctrl-C";
  EXPECT_EQ(second.Stats().resets, 0) << "the run went on after Ctrl-C";
}

// --watch: a receiver plugged in while another program holds its device is
// tried again until it is free, then updated once.
TEST(CliStation, WatchTriesABusyDeviceAgainUntilItIsFree) {
  sim::SimReceiver receiver(SlowFlash());
  ASSERT_TRUE(receiver.Start());
  const std::string device = receiver.DevicePath();
  SerialChannel* holder = SerialOpen(device.c_str(), kLineBaud);
  ASSERT_NE(holder, nullptr) << SerialLastError();
  PortTableFile table;
  table.Write({});
  enum class Step { kStarting, kPluggedBusy, kFreed, kStopped };
  Step step = Step::kStarting;
  test::NextStepWithin(10s, "the watch's start");
  const Finished run = RunFlash({"--watch", "--json"},
                                [&](pid_t station, const std::string& out) {
                                  switch (step) {
                                    case Step::kStarting:
                                      if (out.find("{\"event\":\"watching\"") == std::string::npos) return;
                                      table.Write({device});
                                      step = Step::kPluggedBusy;
                                      test::NextStepWithin(10s, "the busy device's open failure");
                                      return;
                                    case Step::kPluggedBusy:
                                      if (out.find("\"open_failure\":\"busy\"") == std::string::npos) return;
                                      SerialClose(holder);
                                      holder = nullptr;
                                      step = Step::kFreed;
                                      // Tried again within a second or so, then a few seconds' update.
                                      test::NextStepWithin(12s, "the freed device's update");
                                      return;
                                    case Step::kFreed:
                                      if (out.find("\"result\":\"Update successful\"") == std::string::npos)
                                        return;
                                      test::Interrupt(station);
                                      step = Step::kStopped;
                                      return;
                                    case Step::kStopped: return;
                                  }
                                },
                                true, {table.Environment()});
  if (holder != nullptr) SerialClose(holder);
  ASSERT_EQ(step, Step::kStopped) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const json summary = JsonLines(run.out).back();
  EXPECT_EQ(summary["receivers"], 1) << "the busy tries are one unit";
  EXPECT_EQ(summary["updated"], 1);
  EXPECT_EQ(summary["units"].size(), 1u);
  EXPECT_TRUE(Holds(receiver));
  EXPECT_EQ(receiver.Stats().resets, 1);
}

TEST(CliStation, CtrlCStopsEveryRunAndFreesEveryPort) {
  sim::SimOptions paced;
  paced.baud = 115200;  // runs of seconds, to be interrupted in the middle
  sim::SimReceiver first(paced), second(paced);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const std::string a = first.DevicePath(), b = second.DevicePath();
  bool sent = false;
  const Finished run = RunFlash({"--port", a, "--port", b, "--json"}, [&](pid_t station, const std::string& out) {
    const auto writing = [&out](const std::string& device) {
      return out.find("\"device\":\"" + device + "\",\"text\":\"send block 3/") != std::string::npos;
    };
    if (!sent && writing(a) && writing(b)) {
      test::Interrupt(station);
      sent = true;
    }
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.status, 130);
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty()) << run.err;
  const json summary = lines.back();
  EXPECT_EQ(summary["status"], 130);
  ASSERT_EQ(summary["units"].size(), 2u);
  for (const json& unit : summary["units"]) EXPECT_EQ(unit["result"], "interrupted");

  // Neither receiver hears anything more; both ports are free again.
  for (sim::SimReceiver* receiver : {&first, &second}) {
    const uint64_t commands = receiver->Stats().commands;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver->Stats().commands, commands);
    EXPECT_EQ(receiver->Stats().confirms, 0);
    SerialChannel* again = SerialOpen(receiver->DevicePath().c_str(), 115200);
    EXPECT_NE(again, nullptr) << SerialLastError();
    SerialClose(again);
  }
}

// --watch against a port table that the test rewrites as it goes: a device
// there from the start is left alone; two that appear together are updated
// at once; one unplugged and plugged in again is looked at again (and, as it
// holds the image by then, left as it is), while the one left in is not.
TEST(CliStation, WatchUpdatesEachReceiverOncePerPlugIn) {
  sim::SimReceiver present(SlowFlash()), first(SlowFlash()), second(SlowFlash());
  ASSERT_TRUE(present.Start());
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const std::string p = present.DevicePath(), a = first.DevicePath(), b = second.DevicePath();
  PortTableFile table;
  table.Write({p});

  enum class Step { kStarting, kBothPlugged, kFirstUnplugged, kFirstBack, kWaiting, kStopped };
  Step step = Step::kStarting;
  Clock::time_point waitingSince;
  const auto count = [](const std::string& out, const std::string& event, const std::string& device) {
    const std::string needle = "{\"event\":\"" + event + "\",\"device\":\"" + device + "\"";
    int n = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  const Finished run = RunFlash({"--watch", "--json"},
                                [&](pid_t station, const std::string& out) {
                                  switch (step) {
                                    case Step::kStarting:
                                      if (out.find("{\"event\":\"watching\"") == std::string::npos) return;
                                      table.Write({p, a, "-", b});
                                      step = Step::kBothPlugged;
                                      return;
                                    case Step::kBothPlugged:
                                      if (count(out, "result", a) < 1 || count(out, "result", b) < 1) return;
                                      table.Write({p, "-", "-", b});
                                      step = Step::kFirstUnplugged;
                                      return;
                                    case Step::kFirstUnplugged:
                                      if (count(out, "unplugged", a) < 1) return;
                                      table.Write({p, "-", "-", b, a});
                                      step = Step::kFirstBack;
                                      return;
                                    case Step::kFirstBack:
                                      if (count(out, "result", a) < 2) return;
                                      waitingSince = Clock::now();
                                      step = Step::kWaiting;
                                      return;
                                    case Step::kWaiting:
                                      // Several looks at the table, in which nothing is new.
                                      if (Clock::now() - waitingSince < 1500ms) return;
                                      test::Interrupt(station);
                                      step = Step::kStopped;
                                      return;
                                    case Step::kStopped: return;
                                  }
                                },
                                true, {table.Environment()});
  ASSERT_EQ(step, Step::kStopped) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << "Ctrl-C with nothing running ends with the summary's status";

  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "watching");
  EXPECT_EQ(lines.front()["present"], json::array({p}));
  // The two that appeared together ran at once.
  EXPECT_LT(IndexOf(lines, "found", b), IndexOf(lines, "result", a));
  EXPECT_LT(IndexOf(lines, "found", a), IndexOf(lines, "result", b));
  std::map<std::string, int> results;
  for (const json& result : EventsNamed(lines, "result")) {
    EXPECT_EQ(result["status"], 0) << result.dump();
    ++results[result["device"]];
  }
  EXPECT_EQ(results, (std::map<std::string, int>{{a, 2}, {b, 1}}));
  const json& summary = lines.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["updated"], 2);
  EXPECT_EQ(summary["already_current"], 1);
  EXPECT_EQ(summary["status"], 0);

  EXPECT_EQ(present.Stats().bytesIn, 0u) << "the device there from the start was left alone";
  // Back with the image, the first is not written again, but gets the reset.
  EXPECT_EQ(first.Stats().resets, 2);
  EXPECT_EQ(first.Stats().commandsByCode[64], 58u) << "erased once";
  EXPECT_EQ(second.Stats().resets, 1);
  EXPECT_TRUE(Holds(first));
  EXPECT_TRUE(Holds(second));
}

// The station's children: the pids whose parent is `station`.
std::vector<pid_t> ChildrenOf(pid_t station) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text{std::istreambuf_iterator<char>(stat), {}};
    // pid (comm) state ppid ...: the name may hold anything but ends at the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == station)
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// A run killed from outside, with nobody pressing Ctrl-C, is said to have
// ended by its signal, not to be interrupted; its status still counts.
TEST(CliStation, ARunKilledFromOutsideEndedBySignal) {
  sim::SimReceiver receiver(SlowFlash());
  ASSERT_TRUE(receiver.Start());
  bool killed = false;
  const Finished run = RunFlash({"--port", receiver.DevicePath(), "--port", "/nonexistent/tty"},
                                [&](pid_t station, const std::string&) {
                                  if (killed || receiver.Stats().commands < 100) return;
                                  for (const pid_t child : ChildrenOf(station)) kill(child, SIGKILL);
                                  killed = true;
                                });
  ASSERT_TRUE(killed);
  EXPECT_EQ(run.status, 128 + SIGKILL) << run.out << run.err;
  EXPECT_NE(run.out.find(receiver.DevicePath() + ": ended by signal 9, "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("interrupted"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(receiver.Stats().resets, 0);
}

// --watch tells a unit back after its reset from a new one: the same USB
// serial at another USB port is a new unit (here one that holds the image,
// and is counted so); at the same port it is verified, without a reset, and left
// alone when it holds the image, or, when it answers nothing or no receiver is found there
// yet, by its identity, never as one that holds the image. A comeback is one
// plug-in only: that unit's next is run as a new one's. Units left alone are
// counted apart from the units updated.
TEST(CliStation, WatchLeavesAloneOnlyAUnitBackAtItsOwnPort) {
  sim::SimOptions mute, still;
  mute.faults.silentAfterCommands = 0;  // streams, but answers no command
  still.faults.silent = true;           // not streaming yet: no receiver is found there
  sim::SimReceiver first, twin, other, muted(mute), fifth, starting(still);
  twin.SetFlash({kFirmwareImage, kFirmwareImageSize});
  for (sim::SimReceiver* receiver : {&first, &twin, &other, &muted, &fifth, &starting})
    ASSERT_TRUE(receiver->Start());
  const std::string a = first.DevicePath(), b = twin.DevicePath(), c = other.DevicePath(), d = muted.DevicePath(),
                    e = fifth.DevicePath(), f = starting.DevicePath();
  FakeUsbPorts usb;
  // Bridges of one make: the same serial string on every unit.
  usb.Plug(a, "1-2", "0001");
  usb.Plug(b, "1-3", "0001");
  usb.Plug(c, "1-4", "0001");
  usb.Plug(d, "1-4", "0001");  // where the third unit was
  usb.Plug(e, "1-5", "0001");
  usb.Plug(f, "1-5", "0001");  // where the fifth was
  PortTableFile table;
  table.Write({});
  const auto seen = [](const std::string& out, const std::string& event, const std::string& device) {
    int n = 0;
    const std::string needle = "{\"event\":\"" + event + "\",\"device\":\"" + device + "\"";
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  // Each step plugs one unit in alone, once the one before has ended.
  struct Step {
    std::string plug;
    std::string event;  // what ends the step
    int count;
  };
  const Step steps[] = {
      {a, "result", 1},      // updated
      {b, "result", 1},      // a new unit, though its serial is the first's
      {a, "left_alone", 1},  // back where it was, and holds the image
      {c, "result", 1},      // updated
      {d, "left_alone", 1},  // at the third's port, answering nothing
      {e, "result", 1},      // updated
      {f, "result", 1},      // at the fifth's port, no receiver found: left alone, holding nothing known
      {e, "result", 2},      // that unit back once more: run again, as a new one
  };
  std::size_t next = 0;
  bool stopped = false;
  const Finished run =
      RunFlash({"--watch", "--json"},
               [&](pid_t station, const std::string& out) {
                 if (stopped || out.find("{\"event\":\"watching\"") == std::string::npos) return;
                 if (next > 0 && seen(out, steps[next - 1].event, steps[next - 1].plug) < steps[next - 1].count)
                   return;
                 if (next == std::size(steps)) {
                   kill(station, SIGINT);
                   stopped = true;
                   return;
                 }
                 table.Write({steps[next++].plug});
               },
               true, {table.Environment(), usb.Environment()});
  ASSERT_TRUE(stopped) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // Back after its reset, the first is not reset again; the twin, new and
  // holding the image, gets the reset an update would have ended with.
  EXPECT_EQ(first.Stats().resets, 1);
  EXPECT_EQ(twin.Stats().resets, 1);
  EXPECT_EQ(twin.Stats().commandsByCode[64] + twin.Stats().commandsByCode[60], 0u) << "not written";
  EXPECT_EQ(other.Stats().resets, 1);
  EXPECT_EQ(muted.Stats().commandsByCode[62], muted.Stats().commands) << "nothing but reads";
  const std::vector<json> lines = JsonLines(run.out);
  std::map<std::string, std::string> why;
  for (const json& left : EventsNamed(lines, "left_alone")) why[left["device"]] = left["reason"];
  EXPECT_EQ(why, (std::map<std::string, std::string>{{a, "back after its reset, holds firmware 1.6.3"},
                                                     {d, "back after its reset"},
                                                     {f, "back after its reset"}}));
  ASSERT_FALSE(lines.empty());
  const json& summary = lines.back();
  EXPECT_EQ(summary["receivers"], 5) << "units left alone are counted apart";
  EXPECT_EQ(summary["updated"], 3);
  EXPECT_EQ(summary["already_current"], 2);
  EXPECT_EQ(summary["left_alone"], 3);
}

}  // namespace

namespace {

// The installed varnok-flash takes none of the tests' seams from the
// environment: not the port table, not the sysfs tree. The same environment
// given to the tests' build shows that each seam would have been in force.
TEST(CliStation, InstalledProgramTakesNoSeamFromTheEnvironment) {
  sim::SimReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  FakeUsbPorts usb;
  usb.Plug(receiver.DevicePath(), "1-2", "SEAM42");
  PortTableFile table;
  table.Write({receiver.DevicePath()});
  const std::vector<std::string> environment = {table.Environment(), usb.Environment()};
  struct Seen {
    std::string com0;    // the device the list gives COM0
    std::string serial;  // the USB serial the run found the receiver by
  };
  const auto look = [&](const std::string& program) {
    Seen seen;
    const Finished list = test::RunProgram(program, {"--list-ports", "--all", "--json"}, {}, true, environment);
    EXPECT_EQ(list.status, 0) << list.err;
    for (const json& port : EventsNamed(JsonLines(list.out), "port"))
      if (port["port"] == "COM0") seen.com0 = port.value("device", "");
    const Finished run =
        test::RunProgram(program, {"--port", receiver.DevicePath(), "--verify", "--json"}, {}, true, environment);
    for (const json& found : EventsNamed(JsonLines(run.out), "found")) seen.serial = found.value("serial", "");
    return seen;
  };
  const Seen tests = look(VARNOK_FLASH_PROGRAM);
  EXPECT_EQ(tests.com0, receiver.DevicePath());
  EXPECT_EQ(tests.serial, "SEAM42");
  const Seen installed = look(VARNOK_SHIPPED_FLASH_PROGRAM);
  EXPECT_EQ(installed.com0, "/dev/ttyACM0");
  EXPECT_EQ(installed.serial, "");
}

// --watch tells the unit at a device by what it is at every look, not by the
// device's name alone: with no plug events (the test's port table has none,
// as a container's or a broken udev may give none), a unit swapped for
// another at the same device between two looks is a new unit, whether the
// node is another one (its numbers) or the same node names another USB
// device (its serial number).
TEST(CliStation, WatchTellsAUnitSwappedAtTheSameDevice) {
  sim::SimReceiver first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  FakeUsbPorts usb;
  usb.Plug(first.DevicePath(), "1-2", "A1");
  usb.Plug(second.DevicePath(), "1-2", "B1");  // the same USB port
  // The device the table names: a link the test points at one unit's
  // pseudo-terminal or the other's, swapped whole.
  const std::filesystem::path node = usb.Root() + "/ttyVARNOK";
  const auto pointAt = [&node](const std::string& device) {
    const std::filesystem::path next = node.string() + ".next";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(device, next);
    std::filesystem::rename(next, node);
  };
  pointAt(first.DevicePath());
  PortTableFile table;
  table.Write({});
  const std::string device = node.string();
  const auto results = [&device](const std::string& out) {
    const std::string needle = "{\"event\":\"result\",\"device\":\"" + device + "\"";
    int n = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  int step = 0;  // results seen so far, -1 once stopped
  Clock::time_point since = Clock::now();
  bool timedOut = false;
  const Finished run =
      RunFlash({"--watch", "--json"},
               [&](pid_t station, const std::string& out) {
                 if (step < 0 || out.find("{\"event\":\"watching\"") == std::string::npos) return;
                 if (Clock::now() - since > 20s) {
                   timedOut = true;
                   kill(station, SIGINT);
                   step = -1;
                   return;
                 }
                 if (step == 0) {
                   table.Write({device});
                   step = 1;
                   since = Clock::now();
                   return;
                 }
                 if (results(out) < step) return;
                 since = Clock::now();
                 if (step == 1) pointAt(second.DevicePath());                // another unit, another node
                 if (step == 2) usb.Plug(second.DevicePath(), "1-2", "B2");  // the same node, another USB serial
                 if (step == 3) {
                   kill(station, SIGINT);
                   step = -1;
                   return;
                 }
                 ++step;
               },
               true, {table.Environment(), usb.Environment()});
  EXPECT_FALSE(timedOut) << "a unit swapped at the same device was not seen\n" << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(first.Stats().resets, 1);
  // Written once; seen again as a new unit holding the image, it gets only
  // the reset, so that it runs it.
  EXPECT_EQ(second.Stats().resets, 2);
  EXPECT_EQ(second.Stats().commandsByCode[64], 58u) << "the second unit was erased once";
  EXPECT_TRUE(Holds(first));
  EXPECT_TRUE(Holds(second));
  const std::vector<json> lines = JsonLines(run.out);
  std::vector<std::string> outcomes;
  for (const json& result : EventsNamed(lines, "result")) outcomes.push_back(result.value("outcome", ""));
  ASSERT_EQ(outcomes.size(), 3u) << run.out;
  EXPECT_EQ(outcomes[0], "updated");
  EXPECT_EQ(outcomes[1], "updated");
  EXPECT_EQ(EventsNamed(lines, "unplugged").size(), 2u) << "each unit taken away is said to have gone";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["receivers"], 3);
}

}  // namespace

namespace {

// A build that names the receiver's USB ID: --all and --watch pass over a
// USB device of another identity, saying why, and write nothing to it,
// though it streams GDL 90 as the receiver does; a device with no USB
// identity is taken, and so is the other one once it is named.
TEST(CliStation, AllAndWatchPassOverAUsbDeviceOfAnotherIdentity) {
  sim::SimReceiver receiver, other, notUsb;
  for (sim::SimReceiver* unit : {&receiver, &other, &notUsb}) ASSERT_TRUE(unit->Start());
  const std::string r = receiver.DevicePath(), o = other.DevicePath(), n = notUsb.DevicePath();
  FakeUsbPorts usb;
  usb.Plug(r, "1-2", "0001");
  usb.Plug(o, "1-3", "A10K3XYZ", "0403", "6001");
  PortTableFile table;
  table.Write({r, o, n});
  const std::vector<std::string> environment = {table.Environment(), usb.Environment(),
                                                "VARNOK_TEST_USB_ID=1d6b:0104"};
  const std::string why = "USB 0403:6001, not the Varnok's USB ID 1d6b:0104";

  const Finished all = RunFlash({"--all"}, {}, true, environment);
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_NE(all.err.find("varnok-flash: passing over " + o + ": " + why + "\n"), std::string::npos) << all.err;
  EXPECT_NE(all.out.find("\n2 of 2 receivers updated in "), std::string::npos) << all.out;
  EXPECT_TRUE(Holds(receiver));
  EXPECT_TRUE(Holds(notUsb));
  EXPECT_EQ(other.Stats().bytesIn, 0u) << "a device passed over is not written to";

  table.Write({});
  bool plugged = false, stopped = false;
  const Finished watch = RunFlash(
      {"--watch", "--json"},
      [&](pid_t station, const std::string& out) {
        if (!plugged && out.find("{\"event\":\"watching\"") != std::string::npos) {
          table.Write({r, o});
          plugged = true;
        } else if (plugged && !stopped && out.find("{\"event\":\"result\"") != std::string::npos &&
                   out.find("{\"event\":\"passed_over\"") != std::string::npos) {
          test::Interrupt(station);
          stopped = true;
        }
      },
      true, environment);
  ASSERT_TRUE(stopped) << watch.out << watch.err;
  const std::vector<json> passed = EventsNamed(JsonLines(watch.out), "passed_over");
  ASSERT_EQ(passed.size(), 1u) << watch.out;
  EXPECT_EQ(passed[0]["device"], o);
  EXPECT_EQ(passed[0]["usb_id"], "0403:6001");
  EXPECT_EQ(passed[0]["varnok_usb_id"], "1d6b:0104");
  EXPECT_EQ(passed[0]["reason"], why);
  EXPECT_EQ(other.Stats().bytesIn, 0u);

  const Finished named = RunFlash({"--port", o}, {}, true, environment);
  EXPECT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_TRUE(Holds(other)) << "a device named is taken whatever it says on USB";
}

}  // namespace
