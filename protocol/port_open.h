// Opening the current port, wired to the program's receive path: the bytes go
// to OnRxBytes, a hang-up wakes the reply wait, and the new port starts with
// no frame counted and no reply in the slot.
#pragma once

// Where "COM%d not found or busy" goes: standard output unless replaced
// (nullptr drops it). The command line keeps it off its log stream.
using OpenFailureReport = void (*)(const char* line);
void SetOpenFailureReport(OpenFailureReport report);

// Opens port n as the current port and logs "COM%d Opened". Opens nothing
// once the run is abandoned.
bool OpenCurrentPort(int n);

// Opens the named device the same way, logging "<device> Opened".
bool OpenCurrentDevice(const char* device);
