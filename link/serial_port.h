// Serial port channel: open and configure a port, a reader thread that hands
// every received chunk to a callback, writes, and closing. One implementation
// per platform (link/posix, link/win32), chosen by the build; the record of
// the last failed open is common to both (link/serial_port.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct SerialChannel;

// Called on the channel's reader thread with each chunk of received bytes
// (at most kReadChunkSize of them).
using RxCallback = void (*)(SerialChannel* channel, const uint8_t* bytes, std::size_t count);

// Called by the reader thread when the device hangs up, so a waiting worker
// wakes at once rather than at its next time-out.
using HangUpNotifier = void (*)();

constexpr std::size_t kReadChunkSize = 64;  // the reader drains in reads of at most this
constexpr int kLineBaud = 115200;

// Opens the device at the given baud, 8N1, raw, no flow control, not shared
// with any other program, and starts its reader thread, which hands every
// chunk it reads to `onBytes` (none: the bytes are dropped) and tells
// `onHangUp` once when the device goes away. Both are fixed for the channel's
// life, so no byte is read before its receiver is known. Returns nullptr on
// failure; SerialLastError() then says why.
SerialChannel* SerialOpen(const char* name, int baud, RxCallback onBytes = nullptr,
                          HangUpNotifier onHangUp = nullptr);

// Whether SerialOpen would open the device now: the same open, exclusive
// claim and line settings, then closed at once. No reader is started, so the
// close has nothing to wait for and a probe takes no pause, however many
// devices are looked at. On failure SerialLastError() and the rest below say
// why, as for SerialOpen.
bool SerialProbe(const char* name, int baud);

// The operating system's reason for the last failed SerialOpen on this thread,
// in the form "Opening serial port '<name>': <reason>".
const char* SerialLastError();

// What kind of failure the last failed SerialOpen on this thread was, so that
// callers decide from the kind rather than from the text.
enum class SerialErrorKind {
  kNone,           // no open has failed on this thread
  kNotFound,       // no device of that name
  kPermission,     // the device exists; this user may not open it
  kBusy,           // another program holds the device
  kConfiguration,  // opened, but it refused the line settings (not a serial port)
  kOther,
};
SerialErrorKind SerialLastErrorKind();

// The system's own code for that failure: errno on POSIX systems,
// GetLastError() on Windows; 0 with kNone.
long SerialLastErrorCode();

// The device name of the last failed SerialOpen on this thread.
const char* SerialLastErrorDevice();

// The system's reason alone, as SerialLastError() ends.
const char* SerialLastErrorReason();

// For the platform's SerialOpen: records a failure to open `name` for the four
// above, the text being "Opening serial port '<name>': <reason>".
void SerialRecordOpenFailure(const char* name, const char* reason, SerialErrorKind kind, long code);

// Sends the bytes as they are at the call and returns. Always true: a failed
// write is noticed only by the reply that does not come.
bool SerialWrite(SerialChannel* channel, const uint8_t* bytes, std::size_t count);

// True once the reader has seen the device go away (unplugged, hung up).
bool SerialHungUp(const SerialChannel* channel);

// Stops the reader and closes the port. Does nothing for nullptr.
void SerialClose(SerialChannel* channel);

// How many reader threads the channels of this process have started so far.
// For tests, which check that a probe starts none: without a reader a close
// has nothing to wait for.
long SerialReadersStartedForTesting();

#ifdef _WIN32
// For the tests under Wine, whose reads of what is queued wait for the next
// byte: channels opened after `on` read with the waiting time-outs from the
// start, as a reader on Windows itself does after its first empty read.
void SerialUseWaitingReadsForTesting(bool on);
#endif

// For the platform's channel: counts into the above.
void SerialCountReaderStarted();
