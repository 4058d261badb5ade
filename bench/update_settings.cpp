// update_bench's command line, read into its settings.
#include "bench/update_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Printed whole by --help on standard output and by Usage on standard error. The defaults quoted
// here are typed by hand, so they must be kept in step with the initialisers of Settings.
const char kUsage[] =
    "usage: update_bench [options]\n"
    "Runs whole updates against the simulated receiver over pseudo-terminals and prints\n"
    "markdown tables: paced against the line's floor, unpaced, and scaling with the blocks.\n"
    "  --runs N            paced and unpaced runs of the embedded image (default 5)\n"
    "  --scaling-runs N    paced runs of each made image (default 3)\n"
    "  --sections LIST     any of paced,verify,unpaced,scaling,echo,frontends,whole\n"
    "                      (default all)\n"
    "  --front-end-runs N  whole updates of each front end (default 3)\n"
    "  --flash PROGRAM     the varnok-flash to time (default: this build's)\n"
    "  --window PROGRAM    the window_host to time (default: this build's; \"\" for none)\n"
    "  --compare LABEL:FLASH:WINDOW  also time another build's programs, in the same turns\n"
    "  --wine LABEL:EXE    also time this varnok-flash.exe under Wine, and at rest (repeatable)\n"
    "  --wine-prefix DIR   the Wine prefix for --wine (its dosdevices/com5 is linked to the receiver)\n"
    "  --baud N            paced line rate (default 115200)\n"
    "  --burst             the paced receiver hands each frame over whole when its wire\n"
    "                      time is over, as a USB serial adapter does\n"
    "  --erase-us N        modelled erase of one block (default 10000)\n"
    "  --write-us N        modelled write of one chunk (default 1000)\n"
    "  --capture FILE      replay this GDL 90 capture as the receiver's traffic\n"
    "  --device TTY        run against the receiver on TTY (e.g. varnok-sim) instead\n"
    "  --smoke             one unpaced run; the exit status says whether it succeeded\n";

// Since it never returns, the lambdas in ParseSettings can call it and go on as if the argument
// were good.
[[noreturn]] void Usage(const char* bad) {
  std::fprintf(stderr, "update_bench: bad argument '%s'\n%s", bad, kUsage);
  std::exit(64);
}

}  // namespace

// Arguments are read left to right: a repeated option overwrites its earlier value, while --wine
// and --compare add one more build each time.
Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures `i` by reference, so taking the value also moves the loop past it. The next
    // argument is taken as it stands, even if it starts with dashes.
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[i]);
      return argv[++i];
    };
    const auto number = [&] {
      const char* text = value();
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      // The whole text has to be a number: "12x" stops at the x and is refused. A value too large
      // for long comes back as LONG_MAX and fails the upper bound, which also keeps the cast to
      // int in range.
      if (*end != '\0' || n < 0 || n > 100'000'000) Usage(text);
      return static_cast<int>(n);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--runs")
      s.runs = std::max(1, number());
    else if (arg == "--scaling-runs")
      s.scalingRuns = std::max(1, number());
    else if (arg == "--baud")
      s.baud = std::max(1, number());
    else if (arg == "--burst")
      s.burst = true;
    else if (arg == "--erase-us")
      s.eraseMicros = number();
    else if (arg == "--write-us")
      s.writeMicros = number();
    else if (arg == "--capture")
      s.capture = value();
    else if (arg == "--device")
      s.device = value();
    else if (arg == "--smoke")
      s.smoke = true;
    else if (arg == "--front-end-runs")
      s.frontEndRuns = std::max(1, number());
    else if (arg == "--flash")
      s.programs.flash = value();
    else if (arg == "--window")
      s.programs.window = value();
    else if (arg == "--wine-prefix")
      s.wine.prefix = value();
    else if (arg == "--wine") {
      const std::string spec = value();
      // Splits at the first colon only, so the program's path may hold more: "old:C:\f.exe" gives
      // the label "old" and the path "C:\f.exe".
      const std::size_t a = spec.find(':');
      if (a == std::string::npos) Usage(spec.c_str());
      s.wine.builds.push_back({spec.substr(a + 1), "", spec.substr(0, a)});
    } else if (arg == "--compare") {
      const std::string spec = value();
      // The second search starts just after the first colon, or finds nothing if there was none.
      // For "old:/a/f:/a/w", a is 3 and b is 8, so the flash program is the 4 characters "/a/f"
      // and the window program is "/a/w".
      const std::size_t a = spec.find(':'), b = spec.find(':', a == std::string::npos ? a : a + 1);
      if (a == std::string::npos || b == std::string::npos) Usage(spec.c_str());
      s.compared.push_back({spec.substr(a + 1, b - a - 1), spec.substr(b + 1), spec.substr(0, a)});
    } else if (arg == "--sections") {
      // The commas put round the list make each name match only as a whole: ",unpaced," does not
      // contain ",paced,". All seven switches are set anew, so a section left out is turned off.
      const std::string list = std::string(",") + value() + ",";
      s.paced = list.find(",paced,") != std::string::npos;
      s.unpaced = list.find(",unpaced,") != std::string::npos;
      s.scaling = list.find(",scaling,") != std::string::npos;
      s.echo = list.find(",echo,") != std::string::npos;
      s.frontEnds = list.find(",frontends,") != std::string::npos;
      s.whole = list.find(",whole,") != std::string::npos;
      s.verify = list.find(",verify,") != std::string::npos;
      // An unknown name is passed over as long as one known name stands beside it.
      if (!s.paced && !s.unpaced && !s.scaling && !s.echo && !s.frontEnds && !s.verify && !s.whole)
        Usage(list.c_str());
    } else
      Usage(argv[i]);
  }
  return s;
}

}  // namespace bench
