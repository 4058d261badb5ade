// The serial channel's record of the last failed open, the same on every
// platform; link/<platform>/serial_port.cpp fills it in with the system's own
// reason and code. And the count of readers started.
#include "link/serial_port.h"

#include <atomic>
#include <cstdio>

#include "link/port_names.h"

namespace {

// Per thread: each opener reads the reason for its own failure, and no lock
// is needed.
thread_local char t_lastError[512];
thread_local char t_lastDevice[256];
thread_local char t_lastReason[256];
thread_local SerialErrorKind t_lastKind = SerialErrorKind::kNone;
thread_local long t_lastCode = 0;

std::atomic<long> g_readersStarted{0};

}  // namespace

void SerialRecordOpenFailure(const char* name, const char* reason, SerialErrorKind kind, long code) {
  std::snprintf(t_lastError, sizeof t_lastError, "Opening serial port '%s': %s", PortUserName(name).c_str(),
                reason);
  std::snprintf(t_lastDevice, sizeof t_lastDevice, "%s", name);
  std::snprintf(t_lastReason, sizeof t_lastReason, "%s", reason);
  t_lastKind = kind;
  t_lastCode = code;
}

const char* SerialLastError() { return t_lastError; }

SerialErrorKind SerialLastErrorKind() { return t_lastKind; }

long SerialLastErrorCode() { return t_lastCode; }

const char* SerialLastErrorDevice() { return t_lastDevice; }

const char* SerialLastErrorReason() { return t_lastReason; }

void SerialCountReaderStarted() { g_readersStarted.fetch_add(1, std::memory_order_relaxed); }

long SerialReadersStartedForTesting() { return g_readersStarted.load(std::memory_order_relaxed); }
