// The progress bar's text: a pure function of the progress, for the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

struct ProgressState {
  std::size_t done = 0;                  // image bytes written and verified
  std::size_t total = 0;                 // image size
  std::chrono::milliseconds elapsed{0};  // since writing began
};

// One line of at most `width` columns, no line end, e.g.
// "[#######-------]  42%  24,576/58,817 bytes  0:03 elapsed  0:04 left".
// The bar is left out when the width leaves it fewer than kMinBarCells; the
// time left is "--:--" until a first block is done.
std::string RenderProgressBar(const ProgressState& state, int width);

constexpr int kMinBarCells = 10;

// A byte count as the log and the bar show it: 58,817.
std::string WithThousands(std::size_t value);
