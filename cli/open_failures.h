// The run's record of the opens that failed: the first failure and the first
// busy device with their help, and the first device that refused this user,
// from which varnok-flash decides its exit status and its closing lines.
#pragma once

#include <string>

#include "link/serial_port.h"
#include "update/worker_events.h"

// Forgets the last run's failures; before the worker starts.
void OpenFailuresBegin();

// The worker's open-failure event, on the worker's thread right after the
// failed open: noted, and the help lines returned (who holds a busy device,
// looked up now while it still holds it; empty for a refused one, which has
// its own hint at the end of the run).
std::string RecordOpenFailure(const PortOpenFailure& failure);

// The first open that failed in the run (with `busyOnly`, the first that
// failed because another program held the device): the system's reason
// ("Opening serial port '/dev/nope': No such file or directory") and, for a
// busy device, who holds it and how to free it, each line ending "\n";
// empty if none failed.
std::string FirstOpenFailure(bool busyOnly = false);

// What kind of failure that first failed open was (kNone if none failed).
SerialErrorKind FirstOpenFailureKind();

// The first device that the run could not open for lack of permission, or
// empty.
std::string DeniedDevice();
