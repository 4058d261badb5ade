// varnok-flash's whole run, from its arguments to its exit status.
#include "cli/flash_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/flash_run.h"
#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "cli/station/station.h"
#include "firmware/firmware_image.h"
#include "link/standard_streams.h"
#include "varnok_settings.h"

namespace {

// What was written to standard output has reached it, or the reason is said.
int Flushed(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  std::fprintf(stderr, "varnok-flash: cannot write to standard output: %s\n",
               error != 0 ? std::strerror(error) : "write error");
  return kExitOutput;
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
    case CliMode::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return Flushed(0);
    case CliMode::kVersion:
      std::printf("varnok-flash %s\nembedded Varnok firmware %s%s, %s bytes\n", kUpdaterVersion,
                  kFirmwareVersion, kStandInFirmware ? " (stand-in)" : "",
                  WithThousands(kFirmwareImageSize).c_str());
      return Flushed(0);
    case CliMode::kListPorts:
      std::fputs((options.json ? PortTableJson(options.allPorts) : PortTable(options.allPorts)).c_str(),
                 stdout);
      return Flushed(0);
    case CliMode::kPorts:
    case CliMode::kAll:
    case CliMode::kWatch:
      return RunStation(options);
    default:
      return RunUpdate(options);
  }
}
