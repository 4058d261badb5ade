// varnok-flash's whole run, for the program's main() (cli/main.cpp). The
// tests' build of the program (tests/support/) calls it too, after putting
// its fake port table and sysfs tree in force; the installed program has no
// such code.
#pragma once

// Parses the arguments, does what they ask and returns the exit status.
int FlashMain(int argc, char** argv);
