// The exit statuses of both programs, varnok-flash's (a single run's and the
// station's) and the window's, and the order in which the station takes the
// worst of its runs'.
#pragma once

constexpr int kExitUpdated = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNotFound = 2;
constexpr int kExitUsage = 64;    // bad command line
constexpr int kExitLogHeld = 73;  // the --log file is another run's (EX_CANTCREAT)
constexpr int kExitOutput = 74;   // standard output could not be written
// No receiver found, and a device another program held (EX_TEMPFAIL: try
// again once it is free) or this user may not open (EX_NOPERM).
constexpr int kExitBusy = 75;
constexpr int kExitNoPermission = 77;
constexpr int kExitHangUp = 129;       // 128 + SIGHUP; on Windows the console went away
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, Ctrl-C
constexpr int kExitTerminated = 143;   // 128 + SIGTERM

// The worse of two exit statuses: an interruption or any other status over a
// failed update (1), over no permission (77), over busy (75), over no
// receiver found (2), over success (0).
int WorseStatus(int a, int b);
