// The serial channel on POSIX systems: what kind of failure an open (and a
// probe, which must say the same) was, with the system's code and text, for
// each sort of path a user may name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "link/serial_port.h"
#include "support/pty_peer.h"

namespace {

struct Failure {
  SerialErrorKind kind = SerialErrorKind::kNone;
  long code = 0;
  std::string text, device;
};

// Opens (or probes) on a thread of its own with root's file rights dropped
// there, so a permission case means the same under root as for a user.
Failure OpenFails(const std::string& path, bool probe = false) {
  Failure failure;
  std::thread opener([&] {
    if (geteuid() == 0) {
      setfsgid(65534);
      setfsuid(65534);
    }
    if (probe) {
      if (SerialProbe(path.c_str(), kLineBaud)) return;
    } else if (SerialChannel* channel = SerialOpen(path.c_str(), kLineBaud)) {
      SerialClose(channel);
      return;
    }
    failure = {SerialLastErrorKind(), SerialLastErrorCode(), SerialLastError(), SerialLastErrorDevice()};
  });
  opener.join();
  return failure;
}

TEST(SerialOpen, FailureKeepsItsKindAndTheSystemsCode) {
  char dir[] = "/tmp/varnok-open-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0755);
  const std::string base = dir;
  close(open((base + "/file").c_str(), O_CREAT | O_WRONLY, 0666));
  chmod((base + "/file").c_str(), 0666);
  close(open((base + "/locked").c_str(), O_CREAT | O_WRONLY, 0600));
  chmod((base + "/locked").c_str(), 0);
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0666), 0);
  chmod((base + "/fifo").c_str(), 0666);
  mkdir((base + "/dir").c_str(), 0777);

  test::PtyPeer peer;
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  chmod(peer.DevicePath().c_str(), 0666);
  SerialChannel* holder = SerialOpen(peer.DevicePath().c_str(), kLineBaud);
  ASSERT_NE(holder, nullptr) << SerialLastError();

  struct Case {
    std::string path;
    SerialErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {base + "/nope", SerialErrorKind::kNotFound, ENOENT},
      {base + "/file/below", SerialErrorKind::kNotFound, ENOTDIR},
      {base + "/locked", SerialErrorKind::kPermission, EACCES},
      {peer.DevicePath(), SerialErrorKind::kBusy, EBUSY},
      {base + "/file", SerialErrorKind::kConfiguration, ENOTTY},
      {base + "/fifo", SerialErrorKind::kConfiguration, ENOTTY},
      {"/dev/null", SerialErrorKind::kConfiguration, ENOTTY},
      {base + "/dir", SerialErrorKind::kOther, EISDIR},
  };
  for (const bool probe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (probe ? " (probe)" : ""));
      const Failure failure = OpenFails(c.path, probe);
      EXPECT_EQ(failure.kind, c.kind);
      EXPECT_EQ(failure.code, c.code);
      EXPECT_EQ(failure.device, c.path);
      EXPECT_EQ(failure.text, "Opening serial port '" + c.path + "': " + std::strerror(c.code));
    }
  }
  SerialClose(holder);
  EXPECT_EQ(OpenFails(peer.DevicePath(), true).kind, SerialErrorKind::kNone) << "free again";
  EXPECT_EQ(OpenFails(peer.DevicePath()).kind, SerialErrorKind::kNone) << "free after the probe";

  for (const char* name : {"/file", "/locked", "/fifo"}) unlink((base + name).c_str());
  rmdir((base + "/dir").c_str());
  rmdir(dir);
}

// The exclusive flag belongs to the tty, not to the updater's descriptor
// (nor the probe's): a monitor (here the test's own descriptor) that keeps the device open would
// otherwise keep every later open but root's out.
TEST(SerialOpen, ExclusiveFlagLastsOnlyWhileTheChannelIsOpen) {
  test::PtyPeer peer;
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const int monitor = open(peer.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(monitor, 0);
  const auto exclusive = [&] {
    int flag = -1;
    EXPECT_EQ(ioctl(monitor, TIOCGEXCL, &flag), 0);
    return flag;
  };
  SerialChannel* channel = SerialOpen(peer.DevicePath().c_str(), kLineBaud);
  ASSERT_NE(channel, nullptr) << SerialLastError();
  EXPECT_EQ(exclusive(), 1) << "others are kept out while the update runs";
  SerialClose(channel);
  EXPECT_EQ(exclusive(), 0) << "the flag outlived the channel";
  EXPECT_TRUE(SerialProbe(peer.DevicePath().c_str(), kLineBaud)) << SerialLastError();
  EXPECT_EQ(exclusive(), 0) << "the flag outlived the probe";

  // A second updater that finds the device held leaves the first one's flag.
  SerialChannel* first = SerialOpen(peer.DevicePath().c_str(), kLineBaud);
  ASSERT_NE(first, nullptr) << SerialLastError();
  EXPECT_EQ(SerialOpen(peer.DevicePath().c_str(), kLineBaud), nullptr);
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kBusy);
  EXPECT_EQ(exclusive(), 1);
  SerialClose(first);

  // Another program's flag alone, without a lock, keeps out root as well as
  // every other user (the kernel lets root pass by it).
  ASSERT_EQ(ioctl(monitor, TIOCEXCL), 0);
  EXPECT_EQ(SerialOpen(peer.DevicePath().c_str(), kLineBaud), nullptr);
  EXPECT_EQ(SerialLastErrorKind(), SerialErrorKind::kBusy);
  EXPECT_EQ(SerialLastErrorCode(), EBUSY);
  EXPECT_EQ(exclusive(), 1) << "the holder's flag is left as it was";
  ASSERT_EQ(ioctl(monitor, TIOCNXCL), 0);
  SerialChannel* again = SerialOpen(peer.DevicePath().c_str(), kLineBaud);
  EXPECT_NE(again, nullptr) << SerialLastError();
  SerialClose(again);
  close(monitor);
}

}  // namespace
