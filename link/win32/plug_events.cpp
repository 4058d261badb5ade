// Plug events on Windows: none are taken from the system, so a watch keeps
// looking at the ports, and its Ctrl-C is waited for where it arrives.
#include "link/plug_events.h"

PlugEvents* PlugEventsOpen() { return nullptr; }

void PlugEventsClose(PlugEvents*) {}

PlugWake PlugEventsWait(PlugEvents*, std::optional<std::chrono::milliseconds>) { return PlugWake::kOther; }
