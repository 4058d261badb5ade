// The progress bar's text: percent, bytes, elapsed and time left, and a bar in
// what width is left.
#include "cli/progress_bar.h"

#include <cmath>
#include <cstdio>

std::string WithThousands(std::size_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

namespace {

std::string Clock(long long seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  return text;
}

}  // namespace

std::string RenderProgressBar(const ProgressState& state, int width) {
  const std::size_t total = state.total;
  const std::size_t done = state.done < total ? state.done : total;
  const int percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
  const long long elapsedMs = state.elapsed.count() < 0 ? 0 : state.elapsed.count();
  std::string left = "--:--";
  if (done > 0) {
    // The rate so far holds for the rest: each block costs about the same.
    // Rounded up, so "0:00 left" is shown only when nothing is left.
    const double leftMs =
        static_cast<double>(elapsedMs) * static_cast<double>(total - done) / static_cast<double>(done);
    left = Clock(static_cast<long long>(std::ceil(leftMs / 1000.0)));
  }
  char percentText[8];
  std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
  const std::string figures = std::string(percentText) + "  " + WithThousands(done) + "/" + WithThousands(total) +
                              " bytes  " + Clock(elapsedMs / 1000) + " elapsed  " + left + " left";
  std::string line;
  const int cells = width - static_cast<int>(figures.size()) - 3;  // "[", "]" and a space
  if (cells >= kMinBarCells) {
    const std::size_t filled = total == 0 ? 0 : done * static_cast<std::size_t>(cells) / total;
    line = "[" + std::string(filled, '#') + std::string(static_cast<std::size_t>(cells) - filled, '-') + "] ";
  }
  line += figures;
  if (width >= 0 && line.size() > static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width));
  return line;
}
