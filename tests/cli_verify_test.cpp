// varnok-flash --verify and --skip-current run as a program against
// simulated receivers: the exit statuses, the JSON verify result, and that a
// verify sends nothing but reads, as the receiver counted them; then the
// station's audit of several receivers and --watch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "sim/sim_receiver.h"
#include "support/port_table_file.h"
#include "support/run_flash.h"

namespace {

using nlohmann::json;
using test::Finished;
using test::PortTableFile;
using test::RunFlash;
using Bytes = std::vector<uint8_t>;

constexpr int kRead = 62;  // the receiver's read-chunk command code
constexpr std::size_t kBlock = 1024;

Bytes Image() { return Bytes(kFirmwareImage, kFirmwareImage + kFirmwareImageSize); }

Bytes ImageDifferingIn(int block) {
  Bytes flash = Image();
  const std::size_t at = std::min((block - 1) * kBlock + 448, flash.size() - 1);
  flash[at] = static_cast<uint8_t>(~flash[at]);
  return flash;
}

std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const json parsed = json::parse(out.substr(start, end - start), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << out.substr(start, end - start);
    if (parsed.is_object()) lines.push_back(parsed);
  }
  return lines;
}

std::vector<json> Events(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> found;
  for (const json& line : lines)
    if (line.value("event", "") == event) found.push_back(line);
  return found;
}

struct RunCase {
  const char* name;
  Bytes flash;
  bool silent;  // no receiver on the device: it sends and answers nothing
  bool scan;    // found by the scan (the port table's COM0) instead of --port
  std::vector<std::string> options;
  int status;
  const char* outcome;  // the result's outcome word
  std::string finalLine;
  json differing;  // the verify result's blocks, null: no verify result
};

// A stand-in build verifies any device without the setting: nothing is
// written. Only reads go to the receiver, and the exit status is its verdict.
TEST(CliVerify, ExitStatusAndJsonResultAreTheReceiversVerdict) {
  const RunCase cases[] = {
      {"holds", Image(), false, false, {"--verify"}, 0, "holds",
       "Varnok holds firmware 1.6.3 (58817 bytes, cs=", json::array()},
      {"holds, found by the scan", Image(), false, true, {"--verify"}, 0, "holds",
       "Varnok holds firmware 1.6.3 (58817 bytes, cs=", json::array()},
      {"last block differs", ImageDifferingIn(58), false, false, {"--verify"}, 1, "differs",
       "Varnok does not hold firmware 1.6.3: block 58 differs", json::array({58})},
      {"no receiver", Image(), true, false, {"--verify"}, 2, "not_found", "Varnok not found", nullptr},
      {"skip-current, current", Image(), false, false, {"--skip-current"}, 0, "current",
       "Update not needed: Varnok already holds firmware 1.6.3", json::array()},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options;
    options.faults.silent = c.silent;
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
    const std::vector<json> verifies = Events(lines, "verify");
    if (c.differing.is_null()) {
      EXPECT_TRUE(verifies.empty());
    } else {
      ASSERT_EQ(verifies.size(), 1u);
      EXPECT_EQ(verifies[0]["differing"], c.differing) << verifies[0].dump();
      EXPECT_EQ(verifies[0]["holds"], c.differing.empty());
      EXPECT_EQ(verifies[0]["device"], c.scan ? "COM0" : receiver.DevicePath());
    }
    const sim::SimStats stats = receiver.Stats();
    EXPECT_EQ(stats.commandsByCode[kRead], stats.commands) << "nothing but reads";
    const Bytes after = receiver.Flash();
    EXPECT_TRUE(std::equal(c.flash.begin(), c.flash.end(), after.begin()));
  }
}

// The audit of a batch: every receiver of the port table read back at once,
// each with its verdict in the table; a device without a receiver is not
// counted.
// The receiver that stops answering costs its read ten full time-outs.
TEST(CliVerify, AllVerifyAuditsEveryReceiverWithoutWriting) {
  sim::SimOptions muteOptions, noneOptions, doubledOptions;
  muteOptions.faults.silentAfterCommands = 16;  // two blocks, then no answer
  noneOptions.faults.silent = true;
  doubledOptions.faults.duplicateReplies = 1;  // every read answered twice
  sim::SimReceiver holds, differs, mute(muteOptions), none(noneOptions), doubled(doubledOptions);
  holds.SetFlash(Image());
  differs.SetFlash(ImageDifferingIn(58));
  mute.SetFlash(Image());
  doubled.SetFlash(Image());
  for (sim::SimReceiver* receiver : {&holds, &differs, &mute, &none, &doubled})
    ASSERT_TRUE(receiver->Start());
  PortTableFile table;
  table.Write({holds.DevicePath(), differs.DevicePath(), none.DevicePath(), mute.DevicePath(),
               doubled.DevicePath()});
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
  EXPECT_TRUE(row(none, "Varnok not found")) << run.out;
  EXPECT_NE(run.out.find("\ndevice "), std::string::npos);
  EXPECT_NE(run.out.find(" verdict "), std::string::npos);
  EXPECT_NE(run.out.find("\n1 of 4 receivers hold firmware 1.6.3 in "), std::string::npos) << run.out;
  for (sim::SimReceiver* receiver : {&holds, &differs, &mute, &doubled}) {
    const sim::SimStats stats = receiver->Stats();
    EXPECT_GT(stats.commands, 0u);
    EXPECT_EQ(stats.commandsByCode[kRead], stats.commands) << "nothing but reads";
  }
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
          return out.find("{\"event\":\"result\",\"device\":\"" + receiver.DevicePath()) !=
                 std::string::npos;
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
  const sim::SimStats untouched = current.Stats();
  EXPECT_EQ(untouched.commandsByCode[kRead], untouched.commands) << "nothing but reads";
  EXPECT_EQ(untouched.resets, 0);
  EXPECT_EQ(stale.Stats().resets, 1);
  EXPECT_TRUE(stale.HoldsImage({kFirmwareImage, kFirmwareImageSize}));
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
