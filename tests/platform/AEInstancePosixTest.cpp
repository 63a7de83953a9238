// The one-copy lock as another user meets it: a lock file made by root, held or left
// behind, readable or not, in a sticky temp folder like /tmp.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "AEInstance.h"
#include "AETestTemp.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr const char* kName = "Velkarn.LockTest";

// Runs AcquireInstanceLock as the other user in a child process; its exit code carries
// the answer. The test binary runs no other thread here, so the child may allocate.
TAEInstanceLock AcquireAsOtherUser(const fs::path& tmp) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::_exit(static_cast<int>(AcquireInstanceLock(kName)));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 2) {
    ADD_FAILURE() << "the child as user " << kOtherUser << " did not answer (status " << status << ")";
    return TAEInstanceLock::Unavailable;
  }
  return static_cast<TAEInstanceLock>(WEXITSTATUS(status));
}

struct TLockCase {
  const char* Name;
  bool FileExists;
  uid_t Owner;
  mode_t Mode;
  bool HeldByRoot;
  TAEInstanceLock Expected;
};

class InstanceLockOtherUser : public testing::TestWithParam<TLockCase> {};

TEST_P(InstanceLockOtherUser, TellsAnotherCopyFromALeftFile) {
  ASSERT_EQ(::geteuid(), 0u) << "these checks switch users: run them as root, as CI does";
  const TLockCase& c = GetParam();
  TAETempDir temp;
  fs::permissions(temp.Path(), static_cast<fs::perms>(01777));  // as /tmp
  const fs::path lock = temp.Path() / (std::string(kName) + ".lock");
  int held = -1;
  if (c.FileExists) {
    held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::fchown(held, c.Owner, c.Owner), 0);
    ASSERT_EQ(::fchmod(held, c.Mode), 0);
    if (c.HeldByRoot) ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_EQ(AcquireAsOtherUser(temp.Path()), c.Expected);
  if (!c.FileExists) {
    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "another user's copy must be able to test it";
  }
  if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceLockOtherUser,
    testing::Values(TLockCase{"NoFile", false, 0, 0, false, TAEInstanceLock::Acquired},
                    TLockCase{"RootsHeld", true, 0, 0644, true, TAEInstanceLock::HeldElsewhere},
                    TLockCase{"RootsLeftBehind", true, 0, 0644, false, TAEInstanceLock::Acquired},
                    TLockCase{"RootsUnreadable", true, 0, 0600, false, TAEInstanceLock::HeldElsewhere},
                    // Where the kernel protects files in sticky folders (fs.protected_regular),
                    // O_CREAT on another user's file is refused even where opening it is not.
                    TLockCase{"DaemonsWritableLeftBehind", true, 1, 0666, false, TAEInstanceLock::Acquired}),
    [](const testing::TestParamInfo<TLockCase>& info) { return std::string(info.param.Name); });

}  // namespace
