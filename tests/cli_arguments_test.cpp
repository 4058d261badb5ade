// varnok-flash's command line: each argument list and what it asks for, or
// the one-line complaint that names the bad argument.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"

namespace {

// Runs argument lists through ParseArguments and compares the CliOptions that come back, with no
// process started and no port opened. Ok and Bad build the rows of one shared table, which a
// single loop checks; the tests after it look at fields the table has no column for, such as the
// device list, verify, skipCurrent and allPorts. The last test goes one step further and feeds the
// parsed options to ChildArguments. Each list starts at the first real argument, without a program
// name in front.
struct ArgumentCase {
  std::vector<const char*> argv;
  CliMode mode;
  // With several --port options this is the first one named: a, b and COM7 give "a" here, and the
  // full list is checked in a test of its own.
  std::string device;
  bool quiet;
  bool verbose;
  std::string error;  // expected complaint; empty: none
};

// The defaults are those of a run without flags, so a row spells out only what its arguments
// change. The empty error it fills in is what makes the loop go on to compare the other fields.
ArgumentCase Ok(std::vector<const char*> argv, CliMode mode, std::string device = "", bool quiet = false,
                bool verbose = false) {
  return {std::move(argv), mode, std::move(device), quiet, verbose, ""};
}

ArgumentCase Bad(std::vector<const char*> argv, std::string error) {
  // kScan and the blank fields only fill the struct: the loop stops at the complaint for such a
  // row and never compares them.
  return {std::move(argv), CliMode::kScan, "", false, false, std::move(error)};
}

// Complaints are matched to the letter. A conflict is reported with the long names even when short
// ones were given, so -q -v yields '--quiet' and '--verbose', and the order in the message need
// not be the order typed: --all --watch and --port a --all both name --all first.
const ArgumentCase kCases[] = {
    Ok({}, CliMode::kScan),
    Ok({"--port", "/dev/ttyACM0"}, CliMode::kOnePort, "/dev/ttyACM0"),
    Ok({"--port=/dev/ttyUSB3"}, CliMode::kOnePort, "/dev/ttyUSB3"),
    Ok({"--port", "COM4", "-q"}, CliMode::kOnePort, "COM4", true),
    Ok({"--list-ports"}, CliMode::kListPorts),
    Ok({"--simulate", "--verbose"}, CliMode::kSimulate, "", false, true),
    Ok({"-v"}, CliMode::kScan, "", false, true),
    Ok({"--quiet"}, CliMode::kScan, "", true),
    // The station: --port more than once, --all, --watch.
    Ok({"--port", "a", "--port=b", "-q", "--port", "COM7"}, CliMode::kSeveralPorts, "a", true),
    Ok({"--all", "-v"}, CliMode::kAll, "", false, true),
    Ok({"--watch", "--json"}, CliMode::kWatch),
    // --help and --version win where they stand, whatever follows.
    Ok({"--help", "--bogus"}, CliMode::kHelp),
    Ok({"--simulate", "-h"}, CliMode::kHelp),
    Ok({"--version"}, CliMode::kVersion),
    Ok({"-V", "--port"}, CliMode::kVersion),
    // Bad usage: the message names the argument.
    Bad({"--bogus"}, "unknown option '--bogus'"),
    Bad({"-x", "--help"}, "unknown option '-x'"),
    Bad({"/dev/ttyACM0"}, "unexpected argument '/dev/ttyACM0'"),
    Bad({"--port"}, "option '--port' needs a device"),
    Bad({"--port="}, "option '--port' needs a device"),
    Bad({"--port", "--quiet"}, "option '--port' needs a device"),
    Bad({"--simulate", "--port", "/dev/ttyACM0"}, "'--port' cannot be combined with '--simulate'"),
    Bad({"--port", "a", "--all"}, "'--all' cannot be combined with '--port'"),
    Bad({"--watch", "--port", "a"}, "'--port' cannot be combined with '--watch'"),
    Bad({"--json", "-q"}, "'--json' cannot be combined with '--quiet'"),
    Ok({"--simulate", "--json"}, CliMode::kSimulate),  // a JSON consumer tried without hardware
    Ok({"--json", "--list-ports"}, CliMode::kListPorts),
    Bad({"--list-ports", "--simulate"}, "'--simulate' cannot be combined with '--list-ports'"),
    Bad({"-q", "-v"}, "'--quiet' cannot be combined with '--verbose'"),
    Bad({"--all", "--watch"}, "'--all' cannot be combined with '--watch'"),
    Bad({"--port", "a", "--port", "b", "--log", "f"},
        "'--log' names one run's file; with several receivers each run keeps a log of its own"),
    Bad({"--watch", "--log=f"},
        "'--log' names one run's file; with several receivers each run keeps a log of its own"),
    Bad({"--simulate", "--all"}, "'--all' cannot be combined with '--simulate'"),
    Ok({"--list-ports", "--all", "--json"}, CliMode::kListPorts),
    Bad({"--verify", "--skip-current"}, "'--verify' cannot be combined with '--skip-current'"),
    Bad({"--watch", "--verify"}, "'--verify' cannot be combined with '--watch'"),
    Bad({"--list-ports", "--skip-current"}, "'--skip-current' cannot be combined with '--list-ports'"),
};

// --all widens the list of ports, and alone updates every receiver.
TEST(CliArguments, AllWidensTheListOfPorts) {
  const char* argv[] = {"--all", "--list-ports"};
  // The array has no closing null, so the count alone bounds the parse and must match the number
  // of elements.
  const CliOptions options = ParseArguments(2, argv);
  EXPECT_EQ(options.error, "");
  EXPECT_EQ(options.mode, CliMode::kListPorts);
  EXPECT_TRUE(options.allPorts);
  // Skipping the first element leaves --list-ports alone, which shows that the flag came from
  // --all and not from the listing mode.
  EXPECT_FALSE(ParseArguments(1, argv + 1).allPorts);
}

TEST(CliArguments, EachArgumentListAsksForItsMode) {
  for (const ArgumentCase& c : kCases) {
    std::string shown;
    for (const char* arg : c.argv) shown += std::string(arg) + " ";
    SCOPED_TRACE("arguments: " + shown);
    // For the empty row the count is 0 and data() may be null, so the parser must not read the
    // array before checking the count.
    const CliOptions options = ParseArguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(options.error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(options.error.find('\n'), std::string::npos) << "one line";
      continue;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.device, c.device);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.verbose, c.verbose);
  }
}

TEST(CliArguments, StationKeepsEveryDeviceInOrderAndJsonGoesWithAnyUpdate) {
  const char* ports[] = {"--json", "--port", "a", "--port=b", "--port", "COM7"};
  const CliOptions station = ParseArguments(6, ports);
  EXPECT_EQ(station.mode, CliMode::kSeveralPorts);
  EXPECT_EQ(station.devices, (std::vector<std::string>{"a", "b", "COM7"}));
  EXPECT_TRUE(station.json);
  const char* one[] = {"--port", "a", "--json"};
  const CliOptions single = ParseArguments(3, one);
  EXPECT_EQ(single.mode, CliMode::kOnePort);
  EXPECT_EQ(single.devices, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(single.json);
  // A count of 1 cuts the list down to --json. The size of an empty error is 0, hence false, so
  // this asserts that --json is accepted with no device named.
  EXPECT_FALSE(ParseArguments(1, ports).error.size());
}

// --verify goes with every way of finding receivers but --watch, which skips
// a current receiver of itself.
TEST(CliArguments, VerifyAndSkipCurrentGoWithTheUpdatesModes) {
  struct Case {
    std::vector<const char*> argv;
    CliMode mode;
    bool verify, skipCurrent;
  };
  // The plain --port row pins both flags to off by default; without it, a parser that always set
  // one of them could go unnoticed for that mode.
  const Case cases[] = {
      {{"--verify"}, CliMode::kScan, true, false},
      {{"--port", "a", "--verify"}, CliMode::kOnePort, true, false},
      {{"--verify", "--simulate"}, CliMode::kSimulate, true, false},
      {{"--all", "--verify", "--json"}, CliMode::kAll, true, false},
      {{"--port", "a", "--port", "b", "--verify"}, CliMode::kSeveralPorts, true, false},
      {{"--skip-current", "--port", "a"}, CliMode::kOnePort, false, true},
      {{"--port", "a"}, CliMode::kOnePort, false, false},
      {{"--watch"}, CliMode::kWatch, false, true},
  };
  for (const Case& c : cases) {
    const CliOptions options = ParseArguments(static_cast<int>(c.argv.size()), c.argv.data());
    // Only the first argument is shown on a failure, so rows that begin alike look the same there.
    // front() also needs every row to hold at least one argument.
    SCOPED_TRACE(c.argv.front());
    EXPECT_EQ(options.error, "");
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.verify, c.verify);
    EXPECT_EQ(options.skipCurrent, c.skipCurrent);
  }
}

// A station's child updates one device with --json and follows the flags
// that change what a run does; --quiet (refused beside --json) and --log
// (each child keeps its own) stay the station's.
TEST(CliArguments, StationChildFollowsTheFlagsOfARun) {
  struct Case {
    std::vector<const char*> argv;
    // Compared as a whole, so order counts as well as content. For --watch -v the child gets
    // --json and --skip-current although neither was typed, then --verbose in its long form.
    std::vector<std::string> child;
  };
  const Case cases[] = {
      {{"--watch", "-v"}, {"--port", "d", "--json", "--skip-current", "--verbose"}},
      {{"--all", "--verify", "--json"}, {"--port", "d", "--json", "--verify"}},
      {{"--port", "a", "--port", "b", "--skip-current", "--no-reset"},
       {"--port", "d", "--json", "--skip-current", "--no-reset"}},
      {{"--port", "a", "--port", "b", "-q"}, {"--port", "d", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.front());
    const CliOptions options = ParseArguments(static_cast<int>(c.argv.size()), c.argv.data());
    // A refused list leaves no meaningful options to derive a child from, so this ends the whole
    // test, later rows included, instead of going on.
    ASSERT_EQ(options.error, "");
    // The device "d" appears in none of the station's lists, so the child's --port can only come
    // from this argument.
    EXPECT_EQ(ChildArguments(options, "d"), c.child);
  }
}

}  // namespace
