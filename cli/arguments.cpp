// varnok-flash's command line: options, their conflicts, the usage text.
#include "cli/arguments.h"

#include <string_view>

#include "cli/port_list.h"
#include "log/run_log.h"

std::string UsageText() {
  const std::string modes = "--port DEVICE... | --all | --watch | --list-ports [--all] | --simulate";
  std::string text =
      "usage: varnok-flash [" + modes + "] [--verify | --skip-current [--no-reset]] [--json] [--quiet | --verbose] [--log FILE]\n"
      "Updates a Varnok receiver with the embedded firmware, reporting on standard output\n"
      "with the same log as the updater's window.\n"
      "\n"
      "  (no option)       scan COM0 to COM59 for the receiver and update the first found\n"
      "  --port DEVICE     listen on DEVICE (" + std::string(kDeviceArgumentExample) + ")\n"
      "                    and update the receiver there; given more than once, update\n"
      "                    them all at once, each in a process of its own\n"
      "  --all             update every receiver in the port table at once\n"
      "  --watch           wait for receivers to be plugged in and update each one;\n"
      "                    Ctrl-C ends with the summary\n"
      "  --list-ports      show the serial devices there are, what each is and whether\n"
      "                    it can be opened; with --all every row of COM0 to COM59\n";
  text +=
      "  --simulate        update a simulated receiver inside this program, no hardware\n"
      "  --verify          only check that the receiver holds the embedded firmware: read\n"
      "                    it back, then ask the receiver to confirm it (its own check,\n"
      "                    which changes nothing); nothing is erased, written or reset\n"
      "  --skip-current    verify first; write only a receiver that does not hold the\n"
      "                    embedded firmware, and send one that holds it the reset, so\n"
      "                    that it runs it; one that cannot be verified is not written\n"
      "                    (the default under --watch)\n"
      "  --no-reset        with --skip-current: a receiver that holds the firmware is\n"
      "                    not reset\n"
      "  --json            one JSON object per line on standard output instead of the log\n"
      "  -q, --quiet       write only the log's final line; no progress bar\n"
      "  -v, --verbose     also name, on standard error, each port that cannot be opened\n"
      "  --log FILE        keep this run's log in FILE (by default each run's log is kept\n"
      "                    in " + std::string(kRunLogPlace) + ")\n"
      "  -h, --help        show this text\n"
      "  -V, --version     show the updater's and the embedded firmware's versions\n"
      "\n"
      "Exit status:\n"
      "  0                 updated: the receiver confirmed the image (with --verify:\n"
      "                    it holds the firmware; with --skip-current: it held it\n"
      "                    already)\n"
      "  1                 the update failed, or with --skip-current the receiver could\n"
      "                    not be verified and was not written (with --verify: the\n"
      "                    receiver does not hold the firmware, or the check did not\n"
      "                    finish)\n"
      "  2                 no receiver found\n"
      "  64                bad usage\n"
      "  73                the --log file is being written by another run\n"
      "  74                standard output could not be written\n"
      "  75                no receiver found, and a device another program held\n"
      "                    did not open (busy: try again once it is free)\n"
      "  77                no receiver found, and a device this user may not open\n"
      "                    refused it (no permission)\n"
      "  130               interrupted (143 for SIGTERM, 129 for SIGHUP)\n"
      "With several receivers: 0 when all were updated, else the worst of theirs\n"
      "(an interruption, then 1, 77, 75 and 2).\n";
  return text;
}

namespace {

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A second mode, or --quiet with --verbose, is refused by name.
bool SetMode(CliOptions& options, CliMode mode, bool& modeGiven, std::string_view arg,
             std::string_view& modeArg) {
  if (modeGiven) {
    options.error = Quoted(arg) + " cannot be combined with " + Quoted(modeArg);
    return false;
  }
  modeGiven = true;
  modeArg = arg;
  options.mode = mode;
  return true;
}

}  // namespace

CliOptions ParseArguments(int argc, const char* const* argv) {
  CliOptions options;
  bool modeGiven = false;
  std::string_view modeArg;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      options = {};
      options.mode = CliMode::kHelp;
      return options;
    }
    if (arg == "-V" || arg == "--version") {
      options = {};
      options.mode = CliMode::kVersion;
      return options;
    }
    if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view device;
      if (arg == "--port") {
        if (i + 1 < argc) device = argv[++i];
      } else {
        device = arg.substr(7);
      }
      if (device.empty() || device.starts_with("-")) {
        options.error = "option '--port' needs a device";
        return options;
      }
      options.devices.emplace_back(device);
      if (options.mode == CliMode::kPort || options.mode == CliMode::kPorts) {
        options.mode = CliMode::kPorts;  // the station, one run per device
        continue;
      }
      if (!SetMode(options, CliMode::kPort, modeGiven, "--port", modeArg)) return options;
      options.device = device;
    } else if (arg == "--log" || arg.starts_with("--log=")) {
      std::string_view file;
      if (arg == "--log") {
        if (i + 1 < argc) file = argv[++i];
      } else {
        file = arg.substr(6);
      }
      if (file.empty() || file.starts_with("-")) {
        options.error = "option '--log' needs a file";
        return options;
      }
      options.logFile = file;
    } else if (arg == "--all") {
      options.allPorts = true;  // every row under --list-ports; alone, every receiver
    } else if (arg == "--list-ports") {
      if (!SetMode(options, CliMode::kListPorts, modeGiven, arg, modeArg)) return options;
    } else if (arg == "--simulate") {
      if (!SetMode(options, CliMode::kSimulate, modeGiven, arg, modeArg)) return options;
    } else if (arg == "--watch") {
      if (!SetMode(options, CliMode::kWatch, modeGiven, arg, modeArg)) return options;
    } else if (arg == "--verify") {
      options.verify = true;
    } else if (arg == "--skip-current") {
      options.skipCurrent = true;
    } else if (arg == "--no-reset") {
      options.noReset = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg.starts_with("-")) {
      options.error = "unknown option " + Quoted(arg);
      return options;
    } else {
      options.error = "unexpected argument " + Quoted(arg);
      return options;
    }
  }
  if (options.allPorts && !modeGiven) {
    options.mode = CliMode::kAll;
    modeArg = "--all";
  }
  if (options.quiet && options.verbose)
    options.error = "'--quiet' cannot be combined with '--verbose'";
  else if (options.verify && options.skipCurrent)
    options.error = "'--verify' cannot be combined with '--skip-current'";
  else if ((options.verify || options.skipCurrent) &&
           (options.mode == CliMode::kListPorts ||
            (options.mode == CliMode::kWatch && options.verify)))
    options.error = std::string(options.verify ? "'--verify'" : "'--skip-current'") +
                    " cannot be combined with " + Quoted(modeArg);
  else if (options.allPorts && modeGiven && options.mode != CliMode::kListPorts)
    options.error = "'--all' cannot be combined with " + Quoted(modeArg);
  else if (options.json && options.quiet)
    options.error = "'--json' cannot be combined with '--quiet'";
  else if (!options.logFile.empty() && (options.mode == CliMode::kPorts ||
                                        options.mode == CliMode::kAll ||
                                        options.mode == CliMode::kWatch))
    options.error =
        "'--log' names one run's file; with several receivers each run keeps a log of its own";
  if (options.mode == CliMode::kWatch) options.skipCurrent = !options.verify;
  if (options.error.empty() && options.noReset && !options.skipCurrent)
    options.error = "'--no-reset' needs '--skip-current'";
  return options;
}

std::vector<std::string> ChildArguments(const CliOptions& options, const std::string& device) {
  std::vector<std::string> args = {"--port", device, "--json"};
  if (options.verbose) args.push_back("--verbose");
  if (options.verify) args.push_back("--verify");
  if (options.skipCurrent) args.push_back("--skip-current");
  if (options.noReset) args.push_back("--no-reset");
  return args;
}
