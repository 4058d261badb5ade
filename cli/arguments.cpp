// varnok-flash's command line read by the option table (cli/options.h), the
// options' conflicts, the usage text and a station child's arguments.
#include "cli/arguments.h"

#include <string_view>

#include "cli/options.h"
#include "cli/port_argument.h"
#include "log/run_log.h"

namespace {

// "--port DEVICE" or "-q, --quiet", as the usage text and the README name it.
std::string Names(const CliOption& option) {
  std::string names;
  if (option.shortName != 0) names = std::string("-") + option.shortName + ", ";
  names += option.name;
  // Adding a string_view to a string needs this explicit copy.
  if (!option.valueName.empty()) names += " " + std::string(option.valueName);
  return names;
}

// Each search starts again at the front, so `with` must not contain `mark`, or the loop would not
// end.
void Replace(std::string& text, std::string_view mark, std::string_view with) {
  for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), with);
}

// One option's lines: its names in a column of 18, then its help.
void AddOption(std::string& text, std::string_view names, std::string_view help) {
  constexpr std::size_t kHelpColumn = 20;
  std::string line = "  " + std::string(names);
  // Names are padded to the help column only if at least two spaces remain. "  --port DEVICE" has
  // 15 characters and gets 5 spaces; from 19 on, the help starts on a line of its own.
  line += line.size() + 1 < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ')
                                        : "\n" + std::string(kHelpColumn, ' ');
  for (std::size_t start = 0;;) {
    // On the last line `end` is npos, and substr cuts the oversized count at the end of the text.
    const std::size_t end = help.find('\n', start);
    text += line + std::string(help.substr(start, end - start)) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
    line = std::string(kHelpColumn, ' ');
  }
}

}  // namespace

std::string UsageText() {
  std::string text = "usage: varnok-flash " + std::string(kCliSynopsis) + "\n" +
                     "Updates a Varnok receiver with the embedded firmware, reporting on standard output\n"
                     "with the same log as the updater's window.\n"
                     "\n";
  AddOption(text, "(no option)", "scan COM0 to COM59 for the receiver and update the first found");
  for (const CliOption& option : kCliOptions) AddOption(text, Names(option), option.help);
  // The marks are filled in once all options are added, wherever they stand in the text so far.
  // The exit statuses come later and are not searched.
  Replace(text, "@devices@", kDeviceArgumentExample);
  Replace(text, "@logs@", kRunLogPlace);
  text +=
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

// A second mode is refused by name.
bool SetMode(CliOptions& options, CliMode mode, bool& modeGiven, std::string_view arg, std::string_view& modeArg) {
  // Giving the same mode twice is refused too; only a repeated port gets round this, because
  // ParseArguments handles it before calling here.
  if (modeGiven) {
    options.error = Quoted(arg) + " cannot be combined with " + Quoted(modeArg);
    return false;
  }
  modeGiven = true;
  modeArg = arg;
  options.mode = mode;
  return true;
}

// The option `arg` names, as "--name", "--name=value" (one that takes a
// value) or "-n"; nullptr for none.
const CliOption* FindOption(std::string_view arg) {
  for (const CliOption& option : kCliOptions) {
    if (arg == option.name) return &option;
    // The length is tested before the character after the name is read. An option without a value
    // does not match with "=" behind it, so "--quiet=1" ends up as an unknown option.
    if (!option.valueName.empty() && arg.starts_with(option.name) && arg.size() > option.name.size() &&
        arg[option.name.size()] == '=')
      return &option;
    // Exactly two characters: short options can be neither bundled nor joined to a value.
    if (option.shortName != 0 && arg.size() == 2 && arg[0] == '-' && arg[1] == option.shortName) return &option;
  }
  return nullptr;
}

// "a device" for DEVICE, as the complaint about a missing value says it.
std::string ValueWanted(std::string_view valueName) {
  std::string wanted = "a ";
  for (const char c : valueName) wanted += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return wanted;
}

}  // namespace

// Reading starts at index 0, so the caller passes the arguments without the program's name.
// Trouble is reported in `error`, with the other fields possibly half filled, so `error` has to be
// looked at first.
CliOptions ParseArguments(int argc, const char* const* argv) {
  CliOptions options;
  bool modeGiven = false;
  std::string_view modeArg;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const CliOption* option = FindOption(arg);
    if (option == nullptr) {
      options.error = (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + Quoted(arg);
      return options;
    }
    if (option->mode == CliMode::kHelp || option->mode == CliMode::kVersion) {
      // Drops what earlier arguments set, and later ones are not read. A bad argument standing
      // before it has already returned its error.
      options = {};
      options.mode = option->mode;
      return options;
    }
    std::string_view value;
    if (!option->valueName.empty()) {
      // Only the "=" form is longer than the name, so one more character is skipped: "--port=X"
      // has its value at index 7.
      if (arg.size() > option->name.size())
        value = arg.substr(option->name.size() + 1);
      else if (i + 1 < argc)
        value = argv[++i];
      // A value starting with a dash counts as missing, so "--port --json" is reported instead of
      // taking "--json" for a device.
      if (value.empty() || value.starts_with("-")) {
        options.error = "option " + Quoted(option->name) + " needs " + ValueWanted(option->valueName);
        return options;
      }
    }
    if (option->flag != nullptr) options.*option->flag = true;
    if (option->value != nullptr) options.*option->value = value;
    if (option->mode == CliMode::kOnePort) {
      options.devices.emplace_back(value);
      // The first port falls through to SetMode. A further one switches to several ports and skips
      // SetMode, which would refuse it: "--port A --port B" leaves both in `devices` and A in
      // `device`. After another mode, a port still reaches SetMode and is refused.
      if (options.mode == CliMode::kOnePort || options.mode == CliMode::kSeveralPorts) {
        options.mode = CliMode::kSeveralPorts;  // the station, one run per device
        continue;
      }
      options.device = value;
    }
    // kScan in the table marks an option that chooses no mode.
    if (option->mode != CliMode::kScan && !SetMode(options, option->mode, modeGiven, option->name, modeArg))
      return options;
  }
  // Without another mode --all becomes the mode itself. Beside the port listing it stays a mere
  // flag, and beside any other mode it is refused below.
  if (options.allPorts && !modeGiven) {
    options.mode = CliMode::kAll;
    modeArg = "--all";
  }
  // Only the first conflict found is reported. `modeArg` holds the option that set the mode, so
  // the message can name it.
  if (options.quiet && options.verbose)
    options.error = "'--quiet' cannot be combined with '--verbose'";
  else if (options.verify && options.skipCurrent)
    options.error = "'--verify' cannot be combined with '--skip-current'";
  else if ((options.verify || options.skipCurrent) &&
           (options.mode == CliMode::kListPorts || (options.mode == CliMode::kWatch && options.verify)))
    options.error = std::string(options.verify ? "'--verify'" : "'--skip-current'") + " cannot be combined with " +
                    Quoted(modeArg);
  else if (options.allPorts && modeGiven && options.mode != CliMode::kListPorts)
    options.error = "'--all' cannot be combined with " + Quoted(modeArg);
  else if (options.json && options.quiet)
    options.error = "'--json' cannot be combined with '--quiet'";
  else if (!options.logFile.empty() && (options.mode == CliMode::kSeveralPorts || options.mode == CliMode::kAll ||
                                        options.mode == CliMode::kWatch))
    options.error = "'--log' names one run's file; with several receivers each run keeps a log of its own";
  // Watching implies skipping current receivers, and this has to be set before the next check so
  // that --no-reset is accepted there.
  if (options.mode == CliMode::kWatch) options.skipCurrent = !options.verify;
  if (options.error.empty() && options.noReset && !options.skipCurrent)
    options.error = "'--no-reset' needs '--skip-current'";
  return options;
}

std::vector<std::string> ChildArguments(const CliOptions& options, const std::string& device) {
  std::vector<std::string> args = {"--port", device, "--json"};
  // An option marked `child` must have a flag, since it is read here without a null test. --quiet
  // must not be marked, because the child would refuse it next to --json.
  for (const CliOption& option : kCliOptions)
    if (option.child && options.*option.flag) args.emplace_back(option.name);
  return args;
}
