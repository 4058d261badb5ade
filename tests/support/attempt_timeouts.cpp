#include "support/attempt_timeouts.h"

#include <atomic>

#include "protocol/command_exchange.h"

namespace test {
namespace {

// Read on the thread that sends; set before it starts sending.
std::atomic<int> g_sends{0};
int g_first = 0;
int g_last = 0;
std::chrono::milliseconds g_wait{0};

std::chrono::milliseconds ByNumber(uint8_t, const uint8_t*, std::size_t) {
  const int n = ++g_sends;
  return n >= g_first && n <= g_last ? g_wait : kAttemptTimeout;
}

}  // namespace

void ShortWaitForSends(int first, int last, std::chrono::milliseconds wait) {
  g_sends.store(0);
  g_first = first;
  g_last = last;
  g_wait = wait;
  SetAttemptTimeoutRuleForTesting(ByNumber);
}

void EndShortWaits() { SetAttemptTimeoutRuleForTesting(nullptr); }

}  // namespace test
