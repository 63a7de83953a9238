#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "AEInstance.h"

namespace {

bool IsAccessDenied(int err) { return err == EACCES || err == EPERM; }

// Opens the lock file for flock, creating it when missing. An existing file is opened
// before anything is created: a sticky temp folder refuses O_CREAT on another user's file
// even where the file itself could be opened. flock needs no write access, so another
// user's file that this one may only read still tells whether a copy holds it.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && IsAccessDenied(errno)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Readable for every user whatever the umask, so that another user's copy can
      // test the lock instead of being shut out by the file's mode.
      ::fchmod(fd, 0644);
      return fd;
    }
    if (errno != EEXIST) return fd;  // else another copy created it just now: open that one
  }
  return -1;
}

}  // namespace

TAEInstanceLock AcquireInstanceLock(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  const std::string path = folder + name + ".lock";
  // The descriptor is never closed: the lock lives exactly as long as the process.
  const int fd = OpenLockFile(path);
  // A lock file this user may not even read belongs to another user's copy, as a named
  // mutex that denies access does.
  if (fd < 0) return IsAccessDenied(errno) ? TAEInstanceLock::HeldElsewhere : TAEInstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TAEInstanceLock::Acquired;
  const int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? TAEInstanceLock::HeldElsewhere : TAEInstanceLock::Unavailable;
}
