// varnok-flash --verify and --skip-current run as a program against
// simulated receivers: the exit statuses, the JSON verify result, and that a
// verify sends nothing but reads and the confirm, as the receiver counted
// them; then the station's audit of several receivers and --watch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "sim/sim_receiver.h"
#include "support/json_lines.h"
#include "support/port_table_file.h"
#include "support/run_flash.h"

namespace {

using nlohmann::json;
using test::EventsNamed;
using test::Finished;
using test::JsonLines;
using test::PortTableFile;
using test::RunFlash;
using Bytes = std::vector<uint8_t>;

constexpr int kRead = 62, kConfirm = 63;  // the receiver's command codes
constexpr std::size_t kBlock = 1024;

Bytes Image() { return Bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize); }

Bytes ImageDifferingIn(int block) {
  Bytes flash = Image();
  const std::size_t at = std::min((block - 1) * kBlock + 448, flash.size() - 1);
  flash[at] = static_cast<uint8_t>(~flash[at]);
  return flash;
}

using Faults = std::function<void(sim::SimFaults&)>;

struct RunCase {
  const char* name;
  Bytes flash;
  Faults faults;
  bool scan;  // found by the scan (the port table's COM0) instead of --port
  std::vector<std::string> options;
  int status;
  std::string finalLine;
  std::string outcome;  // the result's outcome word
  json differing;       // the verify result's blocks, null: no verify result
  int checked;          // its blocks checked; -1: as the line's timing has it
  std::string confirm;  // its "confirm"
  bool reset;           // the receiver was sent the reset
};

// A stand-in build verifies any device without the setting: nothing is
// written. Reads and the confirm go to the receiver, and the exit status is
// its verdict; --skip-current writes nothing to a receiver it could not
// verify, and resets one that holds the image.
TEST(CliVerify, ExitStatusAndJsonResultAreTheReceiversVerdict) {
  const Faults none = [](sim::SimFaults&) {};
  const Faults silent = [](sim::SimFaults& f) { f.silent = true; };
  const Bytes allDiffer = [] {
    Bytes flash = Image();
    for (uint8_t& b : flash) b = static_cast<uint8_t>(~b);
    return flash;
  }();
  const RunCase cases[] = {
      {"holds",
       Image(),
       none,
       false,
       {"--verify"},
       0,
       "Varnok holds firmware 1.6.3 (58817 bytes, cs=",
       "holds",
       json::array(),
       58,
       "approved",
       false},
      {"holds, found by the scan",
       Image(),
       none,
       true,
       {"--verify"},
       0,
       "Varnok holds firmware 1.6.3 (58817 bytes, cs=",
       "holds",
       json::array(),
       58,
       "approved",
       false},
      {"last block differs",
       ImageDifferingIn(58),
       none,
       false,
       {"--verify"},
       1,
       "Varnok does not hold firmware 1.6.3: block 58 differs",
       "differs",
       json::array({58}),
       58,
       "not_asked",
       false},
      {"reads right, its own check refuses the image",
       Image(),
       [](sim::SimFaults& f) { f.confirmStatus = 0xEE; },
       false,
       {"--verify"},
       1,
       "Varnok does not hold firmware 1.6.3: the read-back matches, but its own check refused it (status ee, "
       "returned cs=",
       "differs",
       json::array(),
       58,
       "refused",
       false},
      {"every block differs, and it stops answering in block 13",
       allDiffer,
       [](sim::SimFaults& f) { f.silentAfterCommands = 12 * 8; },
       false,
       {"--verify"},
       1,
       "Varnok does not hold firmware 1.6.3: 12 of 12 blocks checked differ, the first at block 1; the check "
       "did not finish: no answer at block 13 of 58",
       "differs",
       json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       12,
       "not_asked",
       false},
      {"no receiver",
       Image(),
       silent,
       false,
       {"--verify"},
       2,
       "Varnok not found",
       "not_found",
       nullptr,
       0,
       "",
       false},
      {"skip-current, current",
       Image(),
       none,
       false,
       {"--skip-current"},
       0,
       "Update not needed: Varnok already holds firmware 1.6.3",
       "current",
       json::array(),
       58,
       "approved",
       true},
      {"skip-current --no-reset, current",
       Image(),
       none,
       false,
       {"--skip-current", "--no-reset"},
       0,
       "Update not needed: Varnok already holds firmware 1.6.3",
       "current",
       json::array(),
       58,
       "approved",
       false},
      {"skip-current, a good unit on a line that doubles every reply",
       Image(),
       [](sim::SimFaults& f) { f.duplicateReplies = 1; },
       false,
       {"--skip-current"},
       1,
       "Varnok not verified, so not written: it sent more read replies than it was asked for",
       "not_verified",
       json::array(),
       -1,
       "not_asked",
       false},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options;
    c.faults(options.faults);
    sim::SimReceiver receiver(options);
    receiver.SetFlash(c.flash);
    ASSERT_TRUE(receiver.Start());
    PortTableFile table;
    table.Write({receiver.DevicePath()});
    std::vector<std::string> args = {"--json"};
    if (!c.scan) args.insert(args.end(), {"--port", receiver.DevicePath()});
    args.insert(args.end(), c.options.begin(), c.options.end());
    // --skip-current may still write, so only the verify goes without the setting.
    const bool verify = c.options.front() == "--verify";
    const Finished run = RunFlash(args, {}, !verify, {table.Environment()});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    const json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_TRUE(result["result"].get<std::string>().starts_with(c.finalLine)) << result.dump();
    const std::vector<json> verifies = EventsNamed(lines, "verify");
    if (c.differing.is_null()) {
      EXPECT_TRUE(verifies.empty());
    } else {
      ASSERT_EQ(verifies.size(), 1u);
      if (c.checked >= 0) {
        EXPECT_EQ(verifies[0]["differing"], c.differing) << verifies[0].dump();
        EXPECT_EQ(verifies[0]["checked"], c.checked) << verifies[0].dump();
        EXPECT_EQ(verifies[0]["complete"], c.checked == 58) << verifies[0].dump();
      }
      EXPECT_EQ(verifies[0]["confirm"], c.confirm) << verifies[0].dump();
      EXPECT_EQ(verifies[0]["holds"], c.confirm == "approved");
      EXPECT_EQ(verifies[0]["device"], c.scan ? "COM0" : receiver.DevicePath());
      // Nothing is written while the verify runs: its progress is bytes checked.
      for (const json& progress : EventsNamed(lines, "progress"))
        EXPECT_EQ(progress["stage"], "checked") << progress.dump();
    }
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kRead] + stats.commandsByCode[kConfirm], stats.commands)
        << "nothing but reads, the confirm and the reset";
    EXPECT_EQ(stats.resets, c.reset ? 1 : 0);
    const Bytes after = receiver.Flash();
    EXPECT_TRUE(std::equal(c.flash.begin(), c.flash.end(), after.begin()));
  }
}

// --skip-current's progress: the verify's bytes checked, then the update's
// bytes written.
TEST(CliVerify, SkipCurrentProgressSaysWhatItCounts) {
  sim::SimReceiver receiver;
  receiver.SetFlash(ImageDifferingIn(2));
  ASSERT_TRUE(receiver.Start());
  const Finished run = RunFlash({"--port", receiver.DevicePath(), "--skip-current", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> stages;
  std::vector<long> done;
  for (const json& progress : EventsNamed(JsonLines(run.out), "progress")) {
    stages.push_back(progress["stage"]);
    done.push_back(progress["done"]);
  }
  // 0, block 1, block 2 checked (it differs); 0 and each of 58 blocks written.
  ASSERT_EQ(stages.size(), 3u + 59u) << run.out;
  EXPECT_EQ(std::count(stages.begin(), stages.begin() + 3, "checked"), 3);
  EXPECT_EQ(std::count(stages.begin() + 3, stages.end(), "written"), 59);
  EXPECT_EQ(done[2], 2 * static_cast<long>(kBlock));
  EXPECT_EQ(done[3], 0);
}

// The audit of a batch: every receiver of the port table read back at once,
// each with its verdict in the table; a device without a receiver is not
// counted.
// The receiver that stops answering costs its read ten full time-outs.
TEST(CliVerify, AllVerifyAuditsEveryReceiverWithoutWriting) {
  sim::SimOptions muteOptions, noneOptions, doubledOptions, refusingOptions;
  muteOptions.faults.silentAfterCommands = 16;  // two blocks, then no answer
  noneOptions.faults.silent = true;
  doubledOptions.faults.duplicateReplies = 1;   // every read answered twice
  refusingOptions.faults.confirmStatus = 0xEE;  // its own check refuses what reads back right
  sim::SimReceiver holds, differs, mute(muteOptions), none(noneOptions), doubled(doubledOptions),
      refusing(refusingOptions);
  holds.SetFlash(Image());
  differs.SetFlash(ImageDifferingIn(58));
  mute.SetFlash(Image());
  doubled.SetFlash(Image());
  refusing.SetFlash(Image());
  for (sim::SimReceiver* receiver : {&holds, &differs, &mute, &none, &doubled, &refusing})
    ASSERT_TRUE(receiver->Start());
  PortTableFile table;
  table.Write({holds.DevicePath(), differs.DevicePath(), none.DevicePath(), mute.DevicePath(),
               doubled.DevicePath(), refusing.DevicePath()});
  const Finished run = RunFlash({"--all", "--verify"}, {}, false, {table.Environment()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto row = [&run](const sim::SimReceiver& receiver, const std::string& verdict) {
    return run.out.find("\n" + receiver.DevicePath() + "  ") != std::string::npos &&
           run.out.find(receiver.DevicePath() + ": " + verdict + ", ") != std::string::npos;
  };
  EXPECT_TRUE(row(holds, "holds 1.6.3")) << run.out;
  EXPECT_TRUE(row(differs, "differs")) << run.out;
  EXPECT_TRUE(row(mute, "no answer")) << run.out;
  EXPECT_TRUE(row(doubled, "replies crossed")) << run.out;
  EXPECT_TRUE(row(refusing, "refused by its own check")) << run.out;
  EXPECT_TRUE(row(none, "Varnok not found")) << run.out;
  EXPECT_NE(run.out.find("\ndevice "), std::string::npos);
  EXPECT_NE(run.out.find(" verdict "), std::string::npos);
  EXPECT_NE(run.out.find("\n1 of 5 receivers hold firmware 1.6.3 in "), std::string::npos) << run.out;
  for (sim::SimReceiver* receiver : {&holds, &differs, &mute, &doubled, &refusing}) {
    const sim::SimStats stats = receiver->Stats();
    EXPECT_GT(stats.commands, 0u);
    EXPECT_EQ(stats.commandsByCode[kRead] + stats.commandsByCode[kConfirm], stats.commands)
        << "nothing but reads and the confirm";
    EXPECT_EQ(stats.resets, 0);
  }
  // Asked only where every block read back right.
  EXPECT_EQ(holds.Stats().confirms + refusing.Stats().confirms, 2);
  EXPECT_EQ(differs.Stats().commandsByCode[kConfirm] + mute.Stats().commandsByCode[kConfirm] +
                doubled.Stats().commandsByCode[kConfirm],
            0u);
  EXPECT_EQ(none.Stats().bytesIn, 0u);
}

// --watch verifies before it writes: a receiver that holds the image is left
// as it is and counted apart from the one it updated.
TEST(CliVerify, WatchSkipsAReceiverThatHoldsTheImage) {
  sim::SimReceiver current, stale;
  current.SetFlash(Image());
  stale.SetFlash(ImageDifferingIn(5));
  ASSERT_TRUE(current.Start());
  ASSERT_TRUE(stale.Start());
  PortTableFile table;
  table.Write({});
  bool plugged = false, stopped = false;
  const Finished run = RunFlash(
      {"--watch", "--json"},
      [&](pid_t station, const std::string& out) {
        if (!plugged && out.find("{\"event\":\"watching\"") != std::string::npos) {
          table.Write({current.DevicePath(), stale.DevicePath()});
          plugged = true;
        }
        const auto ended = [&out](const sim::SimReceiver& receiver) {
          return out.find("{\"event\":\"result\",\"device\":\"" + receiver.DevicePath()) != std::string::npos;
        };
        if (plugged && !stopped && ended(current) && ended(stale)) {
          kill(station, SIGINT);
          stopped = true;
        }
      },
      true, {table.Environment()});
  ASSERT_TRUE(stopped) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  const json& summary = lines.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["receivers"], 2);
  EXPECT_EQ(summary["updated"], 1);
  EXPECT_EQ(summary["already_current"], 1);
  for (const json& unit : summary["units"]) {
    const bool held = unit["device"] == current.DevicePath();
    EXPECT_EQ(unit["result"], held ? "already holds firmware 1.6.3" : "Update successful");
    EXPECT_EQ(unit["outcome"], held ? "current" : "updated");
  }
  // Confirmed and reset, so that it runs what it holds, but not written.
  const sim::SimStats untouched = current.Stats();
  EXPECT_EQ(untouched.commandsByCode[kRead] + untouched.commandsByCode[kConfirm], untouched.commands)
      << "nothing but reads, the confirm and the reset";
  EXPECT_EQ(untouched.confirms, 1);
  EXPECT_EQ(untouched.resets, 1);
  EXPECT_EQ(stale.Stats().resets, 1);
  EXPECT_TRUE(stale.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
}

// --quiet's one line is the verdict, as the worker ended the run with it.
TEST(CliVerify, QuietSaysTheVerdictAsItsOneLine) {
  const struct {
    Bytes flash;
    std::vector<std::string> options;
    int status;
    std::string line;
  } cases[] = {
      {Image(), {"--verify"}, 0, "Varnok holds firmware 1.6.3 (58817 bytes, cs="},
      {ImageDifferingIn(58), {"--verify"}, 1, "Varnok does not hold firmware 1.6.3: block 58 differs"},
      {Image(), {"--skip-current", "--no-reset"}, 0, "Update not needed: Varnok already holds firmware 1.6.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sim::SimReceiver receiver;
    receiver.SetFlash(c.flash);
    ASSERT_TRUE(receiver.Start());
    std::vector<std::string> args = {"--quiet", "--port", receiver.DevicePath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Finished run = RunFlash(args, {}, c.options.front() != "--verify");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(c.line)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\r\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
  }
}

// --simulate --verify reads the simulated receiver as it starts, which holds
// no firmware, and says so; the closing check of the simulated flash agrees.
TEST(CliVerify, SimulateVerifiesTheSimulatedReceiverAsItIs) {
  const Finished run = RunFlash({"--simulate", "--verify"}, {}, false);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\r\nVarnok does not hold firmware 1.6.3: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("erase "), std::string::npos) << "nothing but the verify";
  EXPECT_EQ(run.out.find("Update not successful"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Simulated Varnok: its flash does not hold the firmware image 1.6.3"), std::string::npos)
      << run.out;
}

}  // namespace
