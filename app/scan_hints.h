// What both windows add to a scan that found no receiver, where the terminal
// has standard error: the next steps when no serial device is there at all,
// the first device another program held, with its holder and the fix, and
// the fix for a device that refused this user. A desktop
// user would otherwise see only "Varnok not found".
#pragma once

#include "protocol/port_open.h"

// Worker, as its run begins: forgets the last run's failed opens.
void ScanHintsBegin();

// The worker's open-failure event: the first refused device is noted, and
// the first busy one's holder is looked up now, while it still holds it.
void ScanHintsOpenFailure(const PortOpenFailure& failure);

// Worker, after a run that found no receiver: with no serial device at all,
// the line that says what to do (switches, cable, wait); the lines that say
// why a device did not open, "/dev/ttyACM0 is busy, held by ModemManager (pid 812);
// fix: ..." and "No permission to open /dev/ttyUSB0; ...".
void ScanHintsLog();
