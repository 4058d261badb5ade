// Plug events: the system's word that a serial device came or went, so that
// a watch for receivers sleeps until one comes instead of looking at every
// device again and again. One implementation per platform (link/posix, from
// udev; link/win32); where the system gives none, the caller keeps looking.
#pragma once

#include <chrono>
#include <optional>

struct PlugEvents;

// Starts listening for serial devices that come or go. nullptr where none
// are reported: udev not running (a container, say), or Windows.
PlugEvents* PlugEventsOpen();

// Stops listening. Does nothing for nullptr.
void PlugEventsClose(PlugEvents* events);

enum class PlugWake {
  kPlugged,  // a serial device came or went
  kLimit,    // the limit passed
  kOther,    // look for an interruption: a signal this thread holds blocked
             // is pending (left for the caller to take), or the platform
             // cannot wait for one here
};

// Sleeps until a serial device comes or goes, a signal that the calling
// thread holds blocked is pending, or `limit` passes (none: no limit). With
// nullptr only the signal or the limit ends it. On Windows, whose Ctrl-C
// arrives by the console's handler and not here, it returns kOther at once.
PlugWake PlugEventsWait(PlugEvents* events, std::optional<std::chrono::milliseconds> limit);
