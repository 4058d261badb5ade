// update_bench's command line: which sections run, how often, against which
// receiver and which builds' programs.
#pragma once

#include <string>
#include <vector>

#include "bench/front_ends.h"
#include "link/serial_port.h"

// The programs timed by default: this build's, as CMake names them.
#ifndef VARNOK_FLASH_PROGRAM
#define VARNOK_FLASH_PROGRAM ""
#endif
#ifndef VARNOK_SOURCE_DIR
#define VARNOK_SOURCE_DIR "."
#endif
#ifndef VARNOK_WINDOW_PROGRAM
#define VARNOK_WINDOW_PROGRAM ""
#endif

namespace bench {

struct Settings {
  int runs = 5;         // paced and unpaced runs of the embedded image
  int scalingRuns = 3;  // runs of each made image
  int baud = kLineBaud;
  bool burst = false;        // the paced receiver hands each frame over whole
  int eraseMicros = 10'000;  // modelled erase of one 1 KB block
  int writeMicros = 1'000;   // modelled write of one 128-byte chunk
  std::string capture;       // unasked traffic from this capture instead of the receiver's own
  std::string device;        // an outside receiver instead of the simulated one
  bool paced = true, unpaced = true, scaling = true, echo = true, frontEnds = true, verify = true, whole = true;
  bool smoke = false;
  int frontEndRuns = 3;  // whole updates of each front end
  bench::FrontEndPrograms programs{VARNOK_FLASH_PROGRAM, VARNOK_WINDOW_PROGRAM, ""};
  std::vector<bench::FrontEndPrograms> compared;  // --compare: further builds, timed in the same turns
  bench::WineRuns wine{VARNOK_SOURCE_DIR "/scripts/wine-run", "", {}};  // --wine, --wine-prefix
};

// The settings from the command line; a bad argument prints the usage and
// ends the program with 64, --help prints it and ends with 0.
Settings ParseSettings(int argc, char** argv);

}  // namespace bench
