// The state directory on POSIX systems: the XDG state directory, taken as
// root only where no other user could change it.
#include "log/state_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Whether `folder`, or the nearest folder above it that exists where it is
// still to be made, is the effective user's own: whatever it is, a file
// in its place included, it is then this user's choice, and its faults this
// user's to be told of. Links are followed: where a link leads is what the
// writes would reach.
bool OwnFolder(std::string folder) {
  struct stat info {};
  while (stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return false;
    folder.resize(slash == 0 ? 1 : slash);
  }
  return info.st_uid == geteuid();
}

}  // namespace

// Root, run with a user's environment kept (su without "-", sudo -E), would
// otherwise write its logs and tuning records wherever that user's
// XDG_STATE_HOME or HOME points, into folders that user can change. As root,
// a folder the environment names is taken only if it is root's own, and
// otherwise root's home from the password database is: a privileged run's
// state is kept where its own user's is. Any other user's writes reach only
// what the kernel lets that user write anyway, so its environment is
// followed as given.
std::string StateDirectory() {
  const bool root = geteuid() == 0;
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as if unset.
  if (state != nullptr && state[0] == '/' && (!root || OwnFolder(state))) return std::string(state) + "/varnok";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && (!root || OwnFolder(home)))
    return std::string(home) + "/.local/state/varnok";
  if (!root) return {};
  const passwd* own = getpwuid(geteuid());
  if (own == nullptr || own->pw_dir == nullptr || own->pw_dir[0] != '/' || !OwnFolder(own->pw_dir)) return {};
  return std::string(own->pw_dir) + "/.local/state/varnok";
}

bool MakeStateDirectory(const std::string& directory, std::string& reason) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    reason = error.message();
    return false;
  }
  if (geteuid() != 0) return true;
  // As root, no other user may be able to change any folder on the way: one
  // that could would let that user put a link where root is about to write.
  // The way is taken with its links resolved, as the writes will take it.
  char* resolved = realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  const std::string real = resolved;
  free(resolved);
  for (std::size_t end = 0; end != std::string::npos;) {
    end = real.find('/', end + 1);
    const std::string folder = end == std::string::npos ? real : real.substr(0, end);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      reason = folder + " is not a folder";
      return false;
    }
    // A sticky folder (/tmp) lets others add names beside root's, never
    // move or replace root's own.
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (info.st_uid != 0 || othersWrite) {
      reason = "the folder " + folder + " is not root's alone, and this run is root's";
      return false;
    }
  }
  return true;
}
