// The progress bar's text from a few progress states: no terminal needed.
#include <gtest/gtest.h>

#include <string>

#include "cli/progress_bar.h"

namespace {

using namespace std::chrono_literals;

struct BarCase {
  ProgressState state;
  int width;
  std::string expected;
};

const BarCase kCases[] = {
    // Writing has begun; nothing is done, so no estimate yet.
    {{0, 58817, 0ms}, 80, "[-------------------------------]   0%  0/58,817 bytes  0:00 elapsed  --:-- left"},
    // A third in 4 s: 8 s to go.
    {{19606, 58817, 4000ms},
     80,
     "[#########------------------]  33%  19,606/58,817 bytes  0:04 elapsed  0:08 left"},
    // Percent and bar round down, time left rounds up: 100% and 0:00 only
    // when every byte is verified.
    {{58816, 58817, 12400ms},
     80,
     "[##########################-]  99%  58,816/58,817 bytes  0:12 elapsed  0:01 left"},
    {{58817, 58817, 12400ms},
     80,
     "[###########################] 100%  58,817/58,817 bytes  0:12 elapsed  0:00 left"},
    // A slow line: past an hour the clock shows hours.
    {{1024, 58817, 65000ms},
     80,
     "[-------------------------]   1%  1,024/58,817 bytes  1:05 elapsed  1:01:09 left"},
    // Too narrow for a bar of kMinBarCells: the figures alone, then cut.
    {{29409, 58817, 5000ms}, 60, " 50%  29,409/58,817 bytes  0:05 elapsed  0:05 left"},
    {{29409, 58817, 5000ms}, 20, " 50%  29,409/58,817 "},
    // A wide terminal: the bar takes the room, half filled.
    {{29409, 58817, 5000ms},
     120,
     "[#################################----------------------------------]  50%  29,409/58,817 "
     "bytes  0:05 elapsed  0:05 left"},
};

TEST(CliProgressBar, RendersEachStateWithinTheWidth) {
  for (const BarCase& c : kCases) {
    SCOPED_TRACE("done " + std::to_string(c.state.done) + ", width " + std::to_string(c.width));
    const std::string line = RenderProgressBar(c.state, c.width);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), static_cast<std::size_t>(c.width));
  }
}

}  // namespace
