// What both windows show in words, and the log view's size rule: the one
// home of the banner, the instructions and the trimming constants for the Qt
// dialog and the Windows dialog alike.
#pragma once

#include <string>

constexpr int kLogTrimAbove = 10240;  // characters the log view may hold before a trim
constexpr int kLogTrimCount = 8192;   // oldest characters a trim removes

// "V a r n o k   F i r m w a r e  V e r s i o n  1 . 6 . 3": every letter
// spaced, three spaces before the first word and two before the others. The
// Windows resource script gets the same text from CMake (varnok_settings.h).
std::string BannerText();

// The instructions as control 1000 shows them ("\r\n" line ends, none after
// the closing sentence).
std::string InstructionsText();
