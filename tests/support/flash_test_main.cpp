// varnok-flash-test: varnok-flash as built for the tests, the same run behind
// the seam that maps COM numbers to the tests' pseudo-terminals and reads USB
// identities from a fake sysfs tree. Never installed.
#include "cli/flash_main.h"
#include "support/test_port_table.h"

int main(int argc, char** argv) {
  UseTestPortTable();
  return FlashMain(argc, argv);
}
