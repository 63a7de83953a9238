/*
 * Starts the executable under test with fork and execve. In the child it applies the options in
 * order: stdout redirect, descriptor limit, hosts-file mount, user change. A close-on-exec status
 * pipe reports any step that failed before exec, so the constructor either throws or leaves a
 * child running. A pidfd lets Wait poll with a timeout before reaping with waitpid; TImpl::Exit
 * caches the code, and the destructor kills and reaps a child that was never collected.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "AETestProcess.h"

extern char** environ;

namespace {

// In the child between fork and exec: system calls only. Private propagation first, so
// that the bind mount stays in the child's own namespace.
bool UseHostsFile(const char* path) {
  // Each call runs only if the one before it succeeded, so on failure errno is the failing call's.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

struct TTestProcess::TImpl {
  pid_t Pid = -1;
  int PidFd = -1;
  // Set once the child has been reaped; while it is empty the destructor still kills and reaps the
  // child.
  std::optional<int> Exit;
};

TTestProcess::TTestProcess(const TOptions& o) : FImpl(std::make_unique<TImpl>()) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  env.push_back("TMPDIR=" + o.TempFolder);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{o.Exe};
  args.insert(args.end(), o.Args.begin(), o.Args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Starts from our current limits, so with MaxOpenFiles 0 the child's setrlimit only sets our own
  // values again.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (o.MaxOpenFiles > 0) files.rlim_cur = static_cast<rlim_t>(o.MaxOpenFiles);
  // A pipe that exec closes tells the parent whether the child got as far as exec, and
  // if not, the step that failed and its errno.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));

  // fork, not posix_spawn, for the descriptor limit. The test process may have threads:
  // the child makes only async-signal-safe calls until exec.
  FImpl->Pid = ::fork();
  if (FImpl->Pid == 0) {
    ::close(status[0]);
    int err = 0;
    int step = 0;
    if (o.NoStdout) {
      ::close(STDOUT_FILENO);
    } else {
      const int fd = ::open(o.StdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) err = errno;
      // If stdout was closed here, open may return 1 itself; closing that would undo the redirect.
      if (fd > STDOUT_FILENO) ::close(fd);
    }
    if (err == 0) {
      // step names the stage under way and indexes kSteps on failure: 0 standard output up to 4
      // exec.
      step = 1;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) err = errno;
    }
    if (err == 0 && !o.HostsFile.empty()) {
      step = 2;
      if (!UseHostsFile(o.HostsFile.c_str())) err = errno;
    }
    if (err == 0 && o.Uid >= 0) {
      step = 3;
      // Groups and gid change before uid, because a process that has given up root can no longer
      // change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(o.Uid)) != 0 ||
          ::setuid(static_cast<uid_t>(o.Uid)) != 0)
        err = errno;
    }
    if (err == 0) {
      step = 4;
      ::execve(o.Exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    // Reached only when a step or execve failed; the parent reads this pair.
    const int report[2] = {step, err};
    [[maybe_unused]] const ssize_t n = ::write(status[1], report, sizeof report);
    ::_exit(127);
  }
  // Saved before close can overwrite errno.
  const int forkErr = errno;
  ::close(status[1]);
  if (FImpl->Pid < 0) {
    ::close(status[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(forkErr));
  }
  int childReport[2] = {0, 0};
  ssize_t got;
  do got = ::read(status[0], childReport, sizeof childReport);
  while (got < 0 && errno == EINTR);
  ::close(status[0]);
  // A successful exec closes the write end with nothing written, so read gives 0; any bytes mean
  // failure. A setuid failing with EPERM sends {3, EPERM} and gives "start <exe>: user: Operation
  // not permitted".
  if (got > 0) {
    int ignored = 0;
    ::waitpid(FImpl->Pid, &ignored, 0);
    FImpl->Exit = 127;
    static const char* const kSteps[] = {"standard output", "descriptor limit", "hosts file", "user", "exec"};
    throw std::runtime_error("start " + o.Exe + ": " + kSteps[static_cast<unsigned>(childReport[0]) % std::size(kSteps)] + ": " +
                             std::strerror(childReport[1]));
  }
  // The pidfd becomes readable when the child ends, which Wait polls for.
  FImpl->PidFd = static_cast<int>(::syscall(SYS_pidfd_open, FImpl->Pid, 0));
  if (FImpl->PidFd < 0) throw std::runtime_error("pidfd_open");
}

TTestProcess::~TTestProcess() {
  if (!FImpl->Exit) {
    ::kill(FImpl->Pid, SIGKILL);
    int status = 0;
    ::waitpid(FImpl->Pid, &status, 0);
  }
  ::close(FImpl->PidFd);
}

std::optional<int> TTestProcess::Wait(int timeoutMs) {
  if (FImpl->Exit) return FImpl->Exit;
  pollfd p{FImpl->PidFd, POLLIN, 0};
  // On a timeout or poll error the child keeps running and nothing is cached.
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(FImpl->Pid, &status, 0) != FImpl->Pid) return std::nullopt;
  // Death by a signal maps to 128 plus its number, as shells report it: SIGTERM (15) gives 143.
  FImpl->Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return FImpl->Exit;
}

void TTestProcess::RequestStop() { ::kill(FImpl->Pid, SIGTERM); }

std::string VelkarnExePath() { return VELKARN_EXE; }
