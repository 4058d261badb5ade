// The echo baseline: the same pseudo-terminal path as an update, with
// nothing behind it but a thread that echoes what it reads.
#pragma once

#include <chrono>
#include <vector>

namespace bench {

// Round trips of 10 bytes, each after `idle`, in microseconds and sorted.
// With `handOff` the reading thread wakes a second one to write the answer,
// as the updater's reader wakes its worker.
std::vector<double> EchoRoundTrips(int samples, std::chrono::microseconds idle, bool handOff);

// The baseline's table: one and two threads, paced and unpaced pauses.
void PrintEchoBaseline();

}  // namespace bench
