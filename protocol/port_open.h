// Opening the current port, wired to the program's receive path: the bytes go
// to OnRxBytes, a hang-up wakes the reply wait, and the new port starts with
// no frame counted and no reply in the slot.
#pragma once

#include "link/serial_port.h"

// A port that did not open, as the channel reported it.
struct PortOpenFailure {
  int port = -1;            // the scan's COM number; -1 for a named device
  const char* device = "";  // the device tried; empty when the number names none
  SerialErrorKind kind = SerialErrorKind::kNotFound;
  long code = 0;            // the system's own code, 0 when no device was tried
  const char* reason = "";  // the system's words, SerialLastError's form
};

// Told of each port that did not open; installed by the worker's layer (the
// worker hands it on to its front end). Sequentially consistent.
using OpenFailureReport = void (*)(const PortOpenFailure& failure);
void SetOpenFailureReport(OpenFailureReport report);

// Opens port n as the current port and logs "COM%d Opened". Opens nothing
// once the run is abandoned.
bool OpenCurrentPort(int n);

// Opens the named device the same way, logging "<device> Opened" with the
// device as users name it (PortUserName: "COM12 Opened" for "\\.\COM12").
bool OpenCurrentDevice(const char* device);
