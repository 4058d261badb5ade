// varnok-flash's whole run, from its arguments to its exit status.
#include "cli/flash_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/flash_run.h"
#include "cli/json_output.h"
#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "cli/station/station.h"
#include "cli/terminal.h"
#include "firmware/firmware_image.h"
#include "link/standard_streams.h"
#include "varnok_settings.h"

namespace {

// What was written to standard output has reached it, or the reason is said
// in one line on standard error. For a run (`run`), which has ended as it
// would whatever its output did, the line says how it ended, since its own
// lines were lost; an interruption's status stays.
int Flushed(int status, const CliOptions* run = nullptr) {
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int error = flushed ? TerminalOutputError() : (errno != 0 ? errno : TerminalOutputError());
  if (flushed && error == 0) return status;
  std::string line = std::string("varnok-flash: cannot write to standard output: ") +
                     (error != 0 ? std::strerror(error) : "write error");
  if (run != nullptr) line += std::string("; the run's outcome: ") + JsonOutcome(status, run->verify);
  std::fprintf(stderr, "%s\n", line.c_str());
  return WorseStatus(status, kExitOutput);
}

}  // namespace

int FlashMain(int argc, char** argv) {
  OpenStandardStreams();
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  std::vector<const char*> pointers;
  for (std::size_t i = 1; i < args.size(); ++i) pointers.push_back(args[i].c_str());
  const CliOptions options = ParseArguments(static_cast<int>(pointers.size()), pointers.data());
  if (!options.error.empty()) {
    std::fprintf(stderr, "varnok-flash: %s (see varnok-flash --help)\n", options.error.c_str());
    return kExitUsage;
  }
  switch (options.mode) {
    case CliMode::kHelp: std::fputs(UsageText().c_str(), stdout); return Flushed(0);
    case CliMode::kVersion:
      std::printf("varnok-flash %s\nembedded Varnok firmware %s%s, %s bytes\n", kUpdaterVersion, kFirmwareVersion,
                  kStandInFirmware ? " (stand-in)" : "", WithThousands(kFirmwareImageSize).c_str());
      return Flushed(0);
    case CliMode::kListPorts:
      std::fputs((options.json ? PortTableJson(options.allPorts) : PortTable(options.allPorts)).c_str(), stdout);
      return Flushed(0);
    case CliMode::kSeveralPorts:
    case CliMode::kAll:
    case CliMode::kWatch: return Flushed(RunStation(options), &options);
    default: return Flushed(RunUpdate(options), &options);
  }
}
