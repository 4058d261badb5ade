// The program's state directory, where it keeps what outlives a run: the run
// logs, and on Linux the records of tuned USB-serial bridges. One
// implementation per platform (log/<platform>/state_directory.cpp).
#pragma once

#include <string>

// The platform's state directory, from the environment; empty when there is
// none. On POSIX systems a run as root takes no folder of another user's from
// the environment: it keeps its state under root's own home.
std::string StateDirectory();

// Makes the state directory if need be and says whether it may be written:
// false, with `reason`, when it cannot be made, or (POSIX, as root) when
// another user could change a folder on its way.
bool MakeStateDirectory(const std::string& directory, std::string& reason);
