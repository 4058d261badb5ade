// varnok-flash's options, each described once. The parser, the usage text
// (and so the man page and the bash completion, which read it) and a station
// child's arguments are made from this table; the README's table is held to
// the usage text by tests/cli_options_test.cpp.
#pragma once

#include <string_view>

#include "cli/arguments.h"

struct CliOption {
  std::string_view name = {};       // "--port"
  char shortName = 0;               // 'q': "-q" too; 0: none
  std::string_view valueName = {};  // "DEVICE": takes a value, as "--port D" or "--port=D"; "": none
  // The usage text's lines, '\n' between them. "@devices@" is the
  // platform's device names, "@logs@" the run logs' folder.
  std::string_view help = {};
  // What it does: asks for a mode (kScan: none), sets a flag, keeps its value.
  CliMode mode = CliMode::kScan;
  bool CliOptions::*flag = nullptr;
  std::string CliOptions::*value = nullptr;
  bool child = false;  // a flag the station's children are given when it is set
};

// In the usage text's order. What the parser does beyond a row (--port's
// devices and the station it makes of several, --all alone as a mode,
// --help and --version ending the reading, the conflicts between options) is
// its own (cli/arguments.cpp).
inline constexpr CliOption kCliOptions[] = {
    {.name = "--port",
     .valueName = "DEVICE",
     .help = "listen on DEVICE (@devices@)\n"
             "and update the receiver there; given more than once, update\n"
             "them all at once, each in a process of its own",
     .mode = CliMode::kOnePort},
    {.name = "--all", .help = "update every receiver in the port table at once", .flag = &CliOptions::allPorts},
    {.name = "--watch",
     .help = "wait for receivers to be plugged in and update each one;\n"
             "Ctrl-C ends with the summary",
     .mode = CliMode::kWatch},
    {.name = "--list-ports",
     .help = "show the serial devices there are, what each is and whether\n"
             "it can be opened; with --all every row of COM0 to COM59",
     .mode = CliMode::kListPorts},
    {.name = "--simulate",
     .help = "update a simulated receiver inside this program, no hardware",
     .mode = CliMode::kSimulate},
    {.name = "--verify",
     .help = "only check that the receiver holds the embedded firmware: read\n"
             "it back, then ask the receiver to confirm it (its own check,\n"
             "which changes nothing); nothing is erased, written or reset",
     .flag = &CliOptions::verify,
     .child = true},
    {.name = "--skip-current",
     .help = "verify first; write only a receiver that does not hold the\n"
             "embedded firmware, and send one that holds it the reset, so\n"
             "that it runs it; one that cannot be verified is not written\n"
             "(the default under --watch)",
     .flag = &CliOptions::skipCurrent,
     .child = true},
    {.name = "--no-reset",
     .help = "with --skip-current: a receiver that holds the firmware is\n"
             "not reset",
     .flag = &CliOptions::noReset,
     .child = true},
    {.name = "--json",
     .help = "one JSON object per line on standard output instead of the log",
     .flag = &CliOptions::json},
    {.name = "--quiet",
     .shortName = 'q',
     .help = "write only the log's final line; no progress bar",
     .flag = &CliOptions::quiet},
    {.name = "--verbose",
     .shortName = 'v',
     .help = "also name, on standard error, each port that cannot be opened",
     .flag = &CliOptions::verbose,
     .child = true},
    // The station keeps one log per child: --log is never passed on.
    {.name = "--log",
     .valueName = "FILE",
     .help = "keep this run's log in FILE (by default each run's log is kept\n"
             "in @logs@)",
     .value = &CliOptions::logFile},
    {.name = "--help", .shortName = 'h', .help = "show this text", .mode = CliMode::kHelp},
    {.name = "--version",
     .shortName = 'V',
     .help = "show the updater's and the embedded firmware's versions",
     .mode = CliMode::kVersion},
};

// The usage line's combinations of options; every option but --help and
// --version is in it (checked below).
inline constexpr std::string_view kCliSynopsis =
    "[--port DEVICE... | --all | --watch | --list-ports [--all] | --simulate] "
    "[--verify | --skip-current [--no-reset]] [--json] [--quiet | --verbose] [--log FILE]";

namespace cli_options_check {

// `name` stands in the synopsis as a whole word: "--all" is not found in "--allow".
constexpr bool InSynopsis(std::string_view name) {
  for (std::size_t at = kCliSynopsis.find(name); at != std::string_view::npos;
       at = kCliSynopsis.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool startsWord = at == 0 || kCliSynopsis[at - 1] == '[' || kCliSynopsis[at - 1] == ' ';
    const bool endsWord = end == kCliSynopsis.size() || kCliSynopsis[end] == ' ' || kCliSynopsis[end] == ']' ||
                          kCliSynopsis[end] == '.';
    if (startsWord && endsWord) return true;
  }
  return false;
}

constexpr bool EveryOptionInSynopsis() {
  for (const CliOption& option : kCliOptions)
    if (option.mode != CliMode::kHelp && option.mode != CliMode::kVersion && !InSynopsis(option.name))
      return false;
  return true;
}

// One thing an option does, and names no two options share.
constexpr bool EveryOptionWellFormed() {
  for (std::size_t i = 0; i < std::size(kCliOptions); ++i) {
    const CliOption& option = kCliOptions[i];
    const int does = (option.mode != CliMode::kScan) + (option.flag != nullptr) + (option.value != nullptr);
    if (!option.name.starts_with("--") || does != 1) return false;
    if ((option.value != nullptr || option.mode == CliMode::kOnePort) != !option.valueName.empty()) return false;
    if (option.child && option.flag == nullptr) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kCliOptions[j].name == option.name ||
          (option.shortName != 0 && kCliOptions[j].shortName == option.shortName))
        return false;
  }
  return true;
}

static_assert(EveryOptionInSynopsis(), "an option missing from kCliSynopsis");
static_assert(EveryOptionWellFormed(), "an option that does not one thing, or a name given twice");

}  // namespace cli_options_check
