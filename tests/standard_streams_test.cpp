// Closed standard streams are reopened on the null device, so a port opened
// later never takes their numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/standard_streams.h"

namespace {

bool IsNullDevice(int fd) {
  struct stat at {
  }, null{};
  return fstat(fd, &at) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(at.st_mode) && at.st_rdev == null.st_rdev;
}

// In a child, which may close its own streams: 0 when every check held.
int ChildClosing(const int (&closed)[3], int count) {
  for (int i = 0; i < count; ++i) close(closed[i]);
  OpenStandardStreams();
  for (int i = 0; i < count; ++i)
    if (!IsNullDevice(closed[i])) return 10 + closed[i];
  const int port = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (port >= 0 && port <= STDERR_FILENO) return 20 + port;  // a port would get a stream's number
  return 0;
}

TEST(StandardStreams, ClosedOnesAreTheNullDeviceAndAPortOpensAboveThem) {
  const struct {
    int fds[3];
    int count;
  } cases[] = {{{1}, 1}, {{0, 1, 2}, 3}, {{2}, 1}, {{0, 2}, 2}};
  for (const auto& c : cases) {
    const pid_t child = fork();
    if (child == 0) _exit(ChildClosing(c.fds, c.count));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.count << " closed, the first " << c.fds[0];
  }
  // Open ones are left as they are.
  struct stat before {
  }, after{};
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
  OpenStandardStreams();
  ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
