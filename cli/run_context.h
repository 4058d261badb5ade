// What varnok-flash tells a run's file beyond the log: how it was started,
// the device with its USB identity, and why ports did not open.
#pragma once

#include <string>

#include "cli/arguments.h"
#include "log/run_log.h"
#include "update/worker_events.h"

// The header's front end and, for a named device, the device (`device` is
// the --port argument's device path, empty for a scan).
RunLogContext RunContextOf(const CliOptions& options, const std::string& device);

// The worker's found event: the found port's device and identity go into the
// header.
void NoteReceiverFound(const char* port, const char* device);

// The worker's open-failure event: the line and the system's reason go into
// the run's file, then to the console as ConsoleOpenFailure has them.
void NoteOpenFailure(const PortOpenFailure& failure);
