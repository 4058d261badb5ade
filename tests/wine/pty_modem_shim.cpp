// Test-only LD_PRELOAD shim for running the Windows build under Wine against a
// pseudo-terminal. Wine's WaitCommEvent polls the modem-status ioctl, which a
// pty does not have, and gives up on the first failure; this answers the
// modem-line ioctls on pty descriptors as a port with DSR and CTS up would,
// so the wait waits as on a real port. Everything else goes to the C library.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdarg>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

// UNIX 98 pty slaves have majors 136 to 143.
bool IsPtySlave(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned major_number = major(status.st_rdev);
  return major_number >= 136 && major_number <= 143;
}

int g_lines = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  static const auto real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  if ((request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) &&
      argument != nullptr && IsPtySlave(fd)) {
    int* lines = static_cast<int*>(argument);
    switch (request) {
      case TIOCMGET: *lines = g_lines; break;
      case TIOCMSET: g_lines = *lines; break;
      case TIOCMBIS: g_lines |= *lines; break;
      case TIOCMBIC: g_lines &= ~*lines; break;
    }
    return 0;
  }
  return real(fd, request, argument);
}
