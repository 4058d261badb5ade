// varnok-flash-test: varnok-flash as built for the tests, the same run behind
// the seam that maps COM numbers to the tests' pseudo-terminals and reads USB
// identities from a fake sysfs tree, and with VARNOK_TEST_BAR_DELAY_MS the
// writer held that long between reading the terminal's size and drawing the
// bar. Never installed.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/console.h"
#include "cli/flash_main.h"
#include "support/test_port_table.h"

namespace {

int g_barDelayMs = 0;  // set once in main, before any writer runs

void HoldBarDraw() { std::this_thread::sleep_for(std::chrono::milliseconds(g_barDelayMs)); }

}  // namespace

int main(int argc, char** argv) {
  UseTestPortTable();
  if (const char* delay = std::getenv("VARNOK_TEST_BAR_DELAY_MS")) {
    g_barDelayMs = std::atoi(delay);
    if (g_barDelayMs > 0) SetConsoleBarDrawHook(HoldBarDraw);
  }
  return FlashMain(argc, argv);
}
