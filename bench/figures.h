// Small helpers the benchmark's sections share: the clock, a median with its
// spread, and a straight line fitted through points.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return {};
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Least-squares line through (x, y); reports the largest departure from it.
struct Line {
  double intercept = 0, slope = 0, worst = 0, worstShare = 0;
};

inline Line Fit(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  Line line;
  line.slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  line.intercept = (sy - line.slope * sx) / n;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double off = std::fabs(y[i] - (line.intercept + line.slope * x[i]));
    if (off > line.worst) {
      line.worst = off;
      line.worstShare = off / y[i];
    }
  }
  return line;
}

// The machine's load average, as /proc/loadavg has it: the figures move with it.
inline std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (std::FILE* average = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(average, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
    std::fclose(average);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace bench
