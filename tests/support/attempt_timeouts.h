// Test helper: short attempt time-outs for the sends a test's receiver never
// answers and the full one for every other, so that a reply the machine makes
// late cannot add a time-out to what the test counts.
#pragma once

#include <chrono>
#include <climits>

namespace test {

// From now on, sends `first` to `last` (numbered from 1, counting every send
// from this call on) wait `wait` each; all others wait kAttemptTimeout.
void ShortWaitForSends(int first, int last, std::chrono::milliseconds wait);

// Every send waits the fixed time-out again.
void EndShortWaits();

constexpr int kEverySendAfter = INT_MAX;  // as `last`: to the end

}  // namespace test
