// A serial line inside this process, for the simulated receiver where the
// system has no pseudo-terminals (Windows). Opened by the name
// kInProcessLineName, SerialOpen gives the host's end, a channel like any
// other with its reader thread and callback; the receiver holds the other end
// through the functions below. One line per process, one host end at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/serial_port.h"

constexpr char kInProcessLineName[] = "\\\\.\\VARNOK-SIMULATED";

// The receiver's end. Plugs the line in: from now on the host can open it.
void InProcessLinePlugIn();
// Pulls it out: an open host end sees a hang-up, and later opens fail until
// it is plugged in again. What either side had not taken is lost.
void InProcessLinePullOut();
// Bytes for the host, handed to its callback in order on its reader thread;
// dropped while no host end is open. Never waits.
void InProcessLineSend(const uint8_t* bytes, std::size_t count);
// Takes up to `size` of the bytes the host wrote, waiting until `until` for
// the first unless InProcessLineWake is called meanwhile. Returns how many.
std::size_t InProcessLineReceive(uint8_t* bytes, std::size_t size, std::chrono::steady_clock::time_point until);
// Ends a wait of InProcessLineReceive now, or the next one at once.
void InProcessLineWake();

// For the platform's serial channel, which hands this line's name and
// channel to these.
bool IsInProcessLineName(const char* name);
SerialChannel* InProcessLineOpen(const char* name, RxCallback onBytes, HangUpNotifier onHangUp);
bool InProcessLineOwns(const SerialChannel* channel);
void InProcessLineWrite(const uint8_t* bytes, std::size_t count);
bool InProcessLineHungUp();
void InProcessLineClose();
