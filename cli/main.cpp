// varnok-flash: the updater from a terminal, on the same core as the window.
#include "cli/flash_main.h"

int main(int argc, char** argv) { return FlashMain(argc, argv); }
