// Serial port on POSIX systems: termios set-up, exclusive open, the reader
// thread (poll on the port and a wake-up pipe), writes, closing, and the
// probe that opens and closes with no reader.
#include "link/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link/posix/bridge_tuning.h"
#include "link/posix/usb_serial.h"

struct SerialChannel {
  int fd = -1;
  int wakeRead = -1;  // the reader polls this too; SerialClose writes to it
  int wakeWrite = -1;
  RxCallback callback = nullptr;  // fixed before the reader starts
  HangUpNotifier onHangUp = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> hungUp{false};
  std::thread reader;
  std::string tty;              // the kernel's name, for the latency set-up
  LowLatencyChange lowLatency;  // put back on close
};

namespace {

SerialErrorKind KindOf(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return SerialErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return SerialErrorKind::kPermission;
    case EBUSY: return SerialErrorKind::kBusy;
    default: return SerialErrorKind::kOther;
  }
}

void SetLastError(const char* name, int error, SerialErrorKind kind) {
  SerialRecordOpenFailure(name, std::strerror(error), kind, error);
}

void SetLastError(const char* name, int error) { SetLastError(name, error, KindOf(error)); }

speed_t BaudConstant(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

bool ConfigureLine(int fd, int baud) {
  const speed_t speed = BaudConstant(baud);
  termios tio{};
  if (speed == B0 || tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;  // reads never wait; poll() does the waiting
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  // DTR and RTS stay low, as without flow control. Pseudo-terminals have no
  // modem lines, so a refusal here is not a failure.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIC, &lines);
  return true;
}

void RaiseReaderPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // Without the right to real-time scheduling the default priority stays.
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void MarkHungUp(SerialChannel* channel) {
  if (channel->hungUp.exchange(true)) return;
  if (channel->onHangUp != nullptr) channel->onHangUp();
}

void SerialReaderLoop(SerialChannel* channel) {
  RaiseReaderPriority();
  uint8_t chunk[kReadChunkSize];
  pollfd fds[2] = {{channel->fd, POLLIN, 0}, {channel->wakeRead, POLLIN, 0}};
  while (!channel->stop.load(std::memory_order_acquire)) {
    // After a hang-up only the wake-up pipe is watched: the port would report
    // POLLHUP at once, for ever.
    const nfds_t count = channel->hungUp.load() ? 1 : 2;
    pollfd* watch = count == 2 ? fds : &fds[1];
    // No deadline: the wait ends with bytes, a hang-up, or SerialClose's byte
    // on the wake-up pipe; nothing else needs the reader.
    if (poll(watch, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (channel->stop.load(std::memory_order_acquire)) break;
    if (count == 1) continue;
    if (fds[0].revents & POLLNVAL) break;
    bool drained = false;
    while (!drained && (fds[0].revents & POLLIN)) {
      const ssize_t got = read(channel->fd, chunk, sizeof chunk);
      if (channel->stop.load(std::memory_order_acquire)) return;
      if (got > 0) {
        if (const RxCallback callback = channel->callback) {
          callback(channel, chunk, static_cast<std::size_t>(got));
          if (channel->stop.load(std::memory_order_acquire)) break;
        }
        // A short read took all the port held: poll tells of more, so no
        // read is spent on finding nothing.
        if (static_cast<std::size_t>(got) < sizeof chunk) break;
        continue;
      }
      if (got < 0 && (errno == EINTR)) continue;
      if (got < 0 && errno != EAGAIN) MarkHungUp(channel);  // EIO: the device went away
      drained = true;
    }
    // A zero read is no news on its own (nothing queued); the hang-up is told
    // by poll's revents.
    if (fds[0].revents & (POLLHUP | POLLERR)) MarkHungUp(channel);
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The port's descriptor, with the exclusive flag it set given back first.
void CloseExclusive(int& fd) {
  if (fd >= 0) (void)ioctl(fd, TIOCNXCL);
  CloseFd(fd);
}

}  // namespace

namespace {

// The device opened, claimed for this process alone and set to the line:
// its descriptor, or -1 with the failure recorded.
int OpenLine(const char* name, int baud) {
  int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(name, errno);
    return -1;
  }
  // The tty's exclusive flag (TIOCEXCL) keeps out everyone but root, who
  // would otherwise run an update with another program's bytes on the line
  // (ModemManager's, probing a new device). Set by another, it makes the
  // device busy for root as for a user. The open changed nothing of a
  // device that was open already, and nothing is read or written here.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    SetLastError(name, EBUSY);
    close(fd);
    return -1;
  }
  // flock keeps out another updater or a terminal program running as the
  // same user (or root); TIOCEXCL keeps other users out. The flag belongs to
  // the tty, not to this descriptor, so it is set only once the lock is ours
  // and cleared before every close: left set, it would outlive the run for as
  // long as anyone else holds the device, and nobody but root could open it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    SetLastError(name, errno == EWOULDBLOCK ? EBUSY : errno);
    close(fd);
    return -1;
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
    SetLastError(name, errno);
    close(fd);
    return -1;
  }
  if (!ConfigureLine(fd, baud)) {
    SetLastError(name, errno != 0 ? errno : EINVAL, SerialErrorKind::kConfiguration);
    CloseExclusive(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SerialChannel* SerialOpen(const char* name, int baud, RxCallback onBytes, HangUpNotifier onHangUp) {
  int fd = OpenLine(name, baud);
  if (fd < 0) return nullptr;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    SetLastError(name, errno);
    CloseExclusive(fd);
    return nullptr;
  }
  tcflush(fd, TCIOFLUSH);
  auto* channel = new SerialChannel;
  channel->fd = fd;
  channel->tty = TtyName(name);
  // Each reply would otherwise wait out a USB-serial bridge's latency timer.
  channel->lowLatency = EnterLowLatency(fd, channel->tty);
  channel->wakeRead = wake[0];
  channel->wakeWrite = wake[1];
  channel->callback = onBytes;
  channel->onHangUp = onHangUp;
  channel->reader = std::thread(SerialReaderLoop, channel);
  SerialCountReaderStarted();
  return channel;
}

// Nothing was read, no reader ran and the latency timer was not touched:
// the descriptor is given back as it came, with no pause.
bool SerialProbe(const char* name, int baud) {
  int fd = OpenLine(name, baud);
  if (fd < 0) return false;
  CloseExclusive(fd);
  return true;
}

bool SerialWrite(SerialChannel* channel, const uint8_t* bytes, std::size_t count) {
  if (channel == nullptr) return true;
  // Whole frames go out: a slow peer may take a frame in parts.
  std::size_t sent = 0;
  while (sent < count) {
    const ssize_t done = write(channel->fd, bytes + sent, count - sent);
    if (done > 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno == EAGAIN) {
      pollfd out{channel->fd, POLLOUT, 0};
      // The line drains 11,520 bytes a second; a second without room means
      // the device is stuck and the reply that does not come will say so.
      if (poll(&out, 1, 1000) > 0 && !(out.revents & (POLLHUP | POLLERR))) continue;
    }
    if (done < 0 && errno == EIO) MarkHungUp(channel);
    break;
  }
  return true;
}

bool SerialHungUp(const SerialChannel* channel) { return channel != nullptr && channel->hungUp.load(); }

void SerialClose(SerialChannel* channel) {
  if (channel == nullptr || channel->fd < 0) return;
  channel->stop.store(true, std::memory_order_release);
  const uint8_t wake = 1;
  (void)!write(channel->wakeWrite, &wake, 1);
  // No pause: the byte wakes the reader's poll, and it ends before its next
  // callback. What the last write left in the driver goes out as the port
  // closes: the kernel drains it first.
  if (channel->reader.joinable()) channel->reader.join();
  LeaveLowLatency(channel->fd, channel->tty, channel->lowLatency);
  CloseExclusive(channel->fd);
  CloseFd(channel->wakeRead);
  CloseFd(channel->wakeWrite);
  delete channel;
}
