// Serial port on Windows: CreateFileW in overlapped mode, DCB and time-outs,
// the time-critical reader thread (overlapped reads that return as soon as
// bytes have arrived), overlapped writes from a buffer of the channel's own,
// closing, and the probe that opens and closes with no reader. The simulated
// receiver's line inside the process is the second implementation
// (in_process_line.cpp), reached by its name.
#include "link/serial_port.h"

#include <windows.h>

#include "link/in_process_line.h"
#include "log/win32/wide_text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kWriteBufferSize = 1024;  // one frame is at most 510 bytes
// SerialClose's pause after cancelling the read, about the time a read takes
// to end; then it waits for the reader in steps of it.
constexpr DWORD kClosePauseMs = 100;
constexpr DWORD kReadWaitMs = 100;   // a waiting read on a silent line ends after this, empty
constexpr DWORD kBurstReadSize = 1024;  // a whole reply at once; one frame is at most 510 bytes
constexpr DWORD kHungUpPollMs = 10;  // after a hang-up the reader only watches the stop flag
constexpr DWORD kWriteMsPerByte = 10;
constexpr DWORD kWriteConstantMs = 1000;

}  // namespace

struct SerialChannel {
  HANDLE port = INVALID_HANDLE_VALUE;
  OVERLAPPED readRecord{};      // event waits and reads, reader thread only
  OVERLAPPED writeRecord{};     // writes, worker thread only
  HANDLE writeEvent = nullptr;  // set by the system when a write that went on in the background ends
  bool writePending = false;    // worker thread only: a write has been started and not yet looked at
  std::size_t writeLength = 0;  // bytes of the write in flight
  uint8_t writeBuffer[kWriteBufferSize];  // the bytes of the write in flight
  RxCallback callback = nullptr;          // fixed before the reader starts
  // Reader thread only: set once a read of what is queued has come back empty
  // at once; from then on the reader waits for a byte in a read with the
  // waiting time-outs.
  bool readsWait = false;
  HangUpNotifier onHangUp = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> hungUp{false};
  HANDLE reader = nullptr;
};

namespace {

// A COM port that refuses access is held by another program: Windows grants
// serial ports to every user, one program at a time.
SerialErrorKind KindOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_DEVICE_NOT_CONNECTED: return SerialErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return SerialErrorKind::kBusy;
    default: return SerialErrorKind::kOther;
  }
}

void SetLastErrorText(const char* name, DWORD error, SerialErrorKind kind) {
  SerialRecordOpenFailure(name, SystemErrorText(error).c_str(), kind, static_cast<long>(error));
}

void SetLastErrorText(const char* name, DWORD error) { SetLastErrorText(name, error, KindOf(error)); }

// Errors with which the drivers report a device that has gone (USB unplugged).
bool DeviceGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE: return true;
    default: return false;
  }
}

void MarkHungUp(SerialChannel* channel) {
  if (channel->hungUp.exchange(true)) return;
  if (channel->onHangUp != nullptr) channel->onHangUp();
}

// The line's time-outs. Reads first take what is queued and return at once,
// even with nothing (`waiting` false). Where the system does wait in such a
// read until something arrives (Wine does, with no time-out), the reader's
// one read brings a whole burst; where it returns empty at once (Windows
// does), the reader switches to `waiting`: a read returns as soon as any byte
// has arrived, with what is queued, and with nothing arriving it ends after
// kReadWaitMs with no bytes. (These are the values for which Windows
// documents each behaviour.) Writes time out at kWriteMsPerByte a byte plus
// kWriteConstantMs either way.
bool SetReadTimeouts(HANDLE port, bool waiting) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = waiting ? MAXDWORD : 0;
  timeouts.ReadTotalTimeoutConstant = waiting ? kReadWaitMs : 0;
  timeouts.WriteTotalTimeoutMultiplier = kWriteMsPerByte;
  timeouts.WriteTotalTimeoutConstant = kWriteConstantMs;
  return SetCommTimeouts(port, &timeouts) != FALSE;
}

bool ConfigureLine(HANDLE port, int baud) {
  if (baud <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  (void)GetCommState(port, &dcb);  // only applying the settings can fail the open
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // Every flag off but fBinary; the reserved bits (fDummy2) stay as they are.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(port, &dcb)) return false;

  return SetReadTimeouts(port, false);
}

// One overlapped read of `size` bytes into `bytes`: the count, 0 for none;
// `empty`, where given, says whether it ended well with no bytes. A device
// that has gone marks the channel hung up. ReadFile clears the record's event
// itself as the read begins.
DWORD ReadInto(SerialChannel* channel, uint8_t* bytes, DWORD size, bool* empty = nullptr) {
  DWORD got = 0;
  if (!ReadFile(channel->port, bytes, size, nullptr, &channel->readRecord)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      if (DeviceGone(error)) MarkHungUp(channel);
      return 0;
    }
  }
  // No deadline here: the time-outs end a waiting read, the next byte a read
  // of what is queued where the system waits in it, and the close (CancelIoEx)
  // either.
  if (!GetOverlappedResult(channel->port, &channel->readRecord, &got, TRUE)) {
    const DWORD error = GetLastError();
    if (error != ERROR_OPERATION_ABORTED && DeviceGone(error)) MarkHungUp(channel);
    return 0;
  }
  if (empty != nullptr) *empty = got == 0;
  return got;
}

// The bytes the driver holds for reading now; 0 if it cannot say.
DWORD Queued(SerialChannel* channel) {
  COMSTAT status{};
  DWORD errors = 0;
  if (!ClearCommError(channel->port, &errors, &status)) {
    if (DeviceGone(GetLastError())) MarkHungUp(channel);
    return 0;
  }
  return status.cbInQue;
}

// A read of what is queued came back empty at once: this system does not
// wait in it, so the reader waits in reads with the waiting time-outs from now
// on. Should they not take, it tries again after a pause, never in a loop of
// empty reads.
void StartWaitingReads(SerialChannel* channel) {
  if (SetReadTimeouts(channel->port, true)) {
    channel->readsWait = true;
    return;
  }
  if (DeviceGone(GetLastError())) MarkHungUp(channel);
  else Sleep(kHungUpPollMs);
}

// Takes what is queued, at most `size` bytes, in a read that never waits. With
// nothing queued: where the system waits in such a read, the read waits until
// bytes arrive and brings all of them, a whole burst at once; otherwise it
// waits until a byte has arrived (or kReadWaitMs have passed) and takes what
// else came with it. 0 for none. That waiting read asks for one byte, so it
// ends with that byte wherever the system would otherwise wait for the whole
// count. On a paced line the next bytes are mostly there by the time the last
// ones are handled, so most turns are one read.
DWORD ReadArrived(SerialChannel* channel, uint8_t* bytes, DWORD size) {
  const DWORD queued = std::min<DWORD>(Queued(channel), size);
  if (queued > 0) return ReadInto(channel, bytes, queued);
  if (!channel->readsWait) {
    bool empty = false;
    const DWORD got = ReadInto(channel, bytes, size, &empty);
    if (empty) StartWaitingReads(channel);
    return got;
  }
  if (ReadInto(channel, bytes, 1) != 1) return 0;
  const DWORD more = std::min<DWORD>(Queued(channel), size - 1);
  return 1 + (more > 0 ? ReadInto(channel, bytes + 1, more) : 0);
}

// Set by the Windows build's tests before they open a channel.
std::atomic<bool> g_waitingReadsFromOpen{false};

DWORD WINAPI SerialReaderLoop(LPVOID argument) {
  auto* channel = static_cast<SerialChannel*>(argument);
  uint8_t bytes[kBurstReadSize];
  while (!channel->stop.load(std::memory_order_acquire)) {
    if (channel->hungUp.load()) {
      Sleep(kHungUpPollMs);
      continue;
    }
    const DWORD got = ReadArrived(channel, bytes, sizeof bytes);
    if (channel->stop.load(std::memory_order_acquire)) break;
    const RxCallback callback = channel->callback;
    if (callback == nullptr) continue;
    // The receive path takes at most kReadChunkSize bytes a call.
    for (DWORD at = 0; at < got; at += kReadChunkSize)
      callback(channel, bytes + at, std::min<DWORD>(got - at, kReadChunkSize));
  }
  return 0;
}

// Lets the write in flight finish: looks at its record, and waits for its
// event only where it is still going on. False if it is still pending when
// the deadline passes.
bool FinishPendingWrite(SerialChannel* channel, DWORD deadlineMs) {
  if (!channel->writePending) return true;
  if (!HasOverlappedIoCompleted(&channel->writeRecord) &&
      WaitForSingleObject(channel->writeEvent, deadlineMs) != WAIT_OBJECT_0)
    return false;
  DWORD sent = 0;
  if (!GetOverlappedResult(channel->port, &channel->writeRecord, &sent, FALSE) && DeviceGone(GetLastError()))
    MarkHungUp(channel);
  channel->writePending = false;
  return true;
}

// The longest a write may take under the time-outs set at open, and a margin.
DWORD WriteDeadlineMs(std::size_t count) {
  return static_cast<DWORD>(count) * kWriteMsPerByte + kWriteConstantMs + 500;
}

bool ReaderEnded(HANDLE reader, DWORD waitMs) {
  return reader == nullptr || WaitForSingleObject(reader, waitMs) == WAIT_OBJECT_0;
}

void ReleaseChannel(SerialChannel* channel) {
  if (channel->port != INVALID_HANDLE_VALUE) CloseHandle(channel->port);
  if (channel->readRecord.hEvent != nullptr) CloseHandle(channel->readRecord.hEvent);
  if (channel->writeEvent != nullptr) CloseHandle(channel->writeEvent);
  if (channel->reader != nullptr) CloseHandle(channel->reader);
  delete channel;
}

}  // namespace

namespace {

// The port opened for this process alone: its handle, or
// INVALID_HANDLE_VALUE with the failure recorded.
HANDLE OpenPort(const char* name) {
  const HANDLE port = CreateFileW(WideFromUtf8(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) SetLastErrorText(name, GetLastError());
  return port;
}

}  // namespace

SerialChannel* SerialOpen(const char* name, int baud, RxCallback onBytes, HangUpNotifier onHangUp) {
  if (IsInProcessLineName(name)) return InProcessLineOpen(name, onBytes, onHangUp);
  const HANDLE port = OpenPort(name);
  if (port == INVALID_HANDLE_VALUE) return nullptr;
  auto* channel = new SerialChannel;
  channel->port = port;
  channel->callback = onBytes;
  channel->onHangUp = onHangUp;
  channel->readRecord.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  channel->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (channel->readRecord.hEvent == nullptr || channel->writeEvent == nullptr) {
    SetLastErrorText(name, GetLastError());
    ReleaseChannel(channel);
    return nullptr;
  }
  if (!ConfigureLine(port, baud)) {
    SetLastErrorText(name, GetLastError(), SerialErrorKind::kConfiguration);
    ReleaseChannel(channel);
    return nullptr;
  }
  if (g_waitingReadsFromOpen.load()) StartWaitingReads(channel);
  channel->reader = CreateThread(nullptr, 0, SerialReaderLoop, channel, CREATE_SUSPENDED, nullptr);
  if (channel->reader == nullptr) {
    SetLastErrorText(name, GetLastError());
    ReleaseChannel(channel);
    return nullptr;
  }
  // The receive path runs on this thread; it must not lag behind the line.
  (void)SetThreadPriority(channel->reader, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(channel->reader);
  SerialCountReaderStarted();
  return channel;
}

// No read was started on the handle, so closing it has nothing to cancel
// or wait for.
bool SerialProbe(const char* name, int baud) {
  if (IsInProcessLineName(name)) {
    // The simulated line's own open and close, which wait for nothing.
    SerialChannel* channel = InProcessLineOpen(name, nullptr, nullptr);
    if (channel == nullptr) return false;
    InProcessLineClose();
    return true;
  }
  const HANDLE port = OpenPort(name);
  if (port == INVALID_HANDLE_VALUE) return false;
  const bool configured = ConfigureLine(port, baud);
  if (!configured) SetLastErrorText(name, GetLastError(), SerialErrorKind::kConfiguration);
  CloseHandle(port);
  return configured;
}

void SerialUseWaitingReadsForTesting(bool on) { g_waitingReadsFromOpen.store(on); }

bool SerialWrite(SerialChannel* channel, const uint8_t* bytes, std::size_t count) {
  if (channel == nullptr || bytes == nullptr) return true;
  if (InProcessLineOwns(channel)) {
    InProcessLineWrite(bytes, count);
    return true;
  }
  std::size_t sent = 0;
  while (sent < count) {
    // One record and one buffer: the previous write must be done before they
    // are reused. A write still stuck past its time-outs is given up on, and
    // with it the rest of these bytes; the missing reply will tell.
    if (!FinishPendingWrite(channel, WriteDeadlineMs(channel->writeLength))) {
      (void)CancelIoEx(channel->port, &channel->writeRecord);
      if (!FinishPendingWrite(channel, 1000)) return true;
    }
    const std::size_t piece = std::min(count - sent, kWriteBufferSize);
    std::memcpy(channel->writeBuffer, bytes + sent, piece);
    // The event's low bit set keeps the write off any completion port, which
    // spares Wine a request to its server for every write; the system still
    // sets the event.
    channel->writeRecord = OVERLAPPED{};
    channel->writeRecord.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(channel->writeEvent) | 1);
    if (!WriteFile(channel->port, channel->writeBuffer, static_cast<DWORD>(piece), nullptr, &channel->writeRecord)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        if (DeviceGone(error)) MarkHungUp(channel);
        return true;
      }
    }
    channel->writePending = true;
    channel->writeLength = piece;
    sent += piece;
  }
  return true;
}

bool SerialHungUp(const SerialChannel* channel) {
  if (InProcessLineOwns(channel)) return InProcessLineHungUp();
  return channel != nullptr && channel->hungUp.load();
}

void SerialClose(SerialChannel* channel) {
  if (InProcessLineOwns(channel)) {
    InProcessLineClose();
    return;
  }
  if (channel == nullptr || channel->port == INVALID_HANDLE_VALUE) return;
  channel->stop.store(true, std::memory_order_release);
  // The read in flight ends within kReadWaitMs by itself; cancelling it ends
  // it sooner where the system can. The reader may have started its next
  // read just before, so the cancel is repeated until the thread has ended.
  (void)CancelIoEx(channel->port, &channel->readRecord);
  Sleep(kClosePauseMs);
  while (!ReaderEnded(channel->reader, kClosePauseMs)) (void)CancelIoEx(channel->port, &channel->readRecord);
  if (!FinishPendingWrite(channel, WriteDeadlineMs(channel->writeLength))) {
    (void)CancelIoEx(channel->port, &channel->writeRecord);
    // The system would still write to the record and read the buffer: rather
    // than free them under a write that will not finish, the channel is left
    // behind.
    if (!FinishPendingWrite(channel, 1000)) {
      CloseHandle(channel->port);
      channel->port = INVALID_HANDLE_VALUE;
      return;
    }
  }
  ReleaseChannel(channel);
}
