/*
 * Implements the POSIX side of the socket layer: IPv4 TCP connects bounded by a timeout and open
 * to cancellation, whole-buffer sends that fail only when the peer stalls, and reads that wait in
 * poll(). Connect checks the cancel flag, resolves the host through LookUpHost (which may itself
 * wait on the cancel), then connects non-blocking and polls the socket beside the cancel pipe's
 * read end. TAEConnectCancel keeps its flag and one pipe byte in step under its lock, so Cancel
 * then Reset leaves the pipe empty for the next connect. Sends and receives pass MSG_DONTWAIT on
 * each call, so the descriptor's blocking mode does not matter to them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AESocket.h"

namespace {

int Fd(TAESocket::THandle h) { return static_cast<int>(h); }

// poll() restarted after a signal, with the time left.
int PollFds(pollfd* fds, nfds_t count, int timeoutMs) {
  // The deadline is fixed before the first poll, so each restart after EINTR waits only for what
  // is left: 500 ms with a signal at 200 ms polls again with about 300.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int r = ::poll(fds, count, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the next poll gets 0, which only looks at readiness and
    // returns.
    timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return PollFds(&p, 1, timeoutMs);
}

// Waits for a connect to finish, or for the cancel pipe's read end (wakeFd, -1: none)
// to turn readable: > 0 when either is ready.
int PollConnect(int fd, int wakeFd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
  // With no cancel pipe, a count of 1 polls only the socket and ignores the second entry.
  return PollFds(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
}

sockaddr_in ResolveIpv4(const std::string& host, std::uint16_t port, TAEConnectCancel* cancel,
                        const TAEHostResolver& resolver) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // A host already in dotted IPv4 form is used as it is, with no lookup and no thread.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  // The first returned text that parses as IPv4 wins; a custom resolver may return other text,
  // which is skipped.
  for (const std::string& text : LookUpHost(host, true, cancel, resolver))
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) == 1) return addr;
  throw EAESocketError(EAI_NONAME, ::gai_strerror(EAI_NONAME));
}

}  // namespace

// A pipe whose read end turns readable on Cancel, so that a connect's poll() wakes.
// The byte is in the pipe exactly while Cancelled holds; Lock keeps the two together.
struct TAEConnectCancel::TImpl {
  int Read = -1;
  int Write = -1;
  std::mutex Lock;
  std::atomic<bool> Cancelled{false};
};

TAEConnectCancel::TAEConnectCancel() : FImpl(std::make_unique<TImpl>()) {
  int fds[2];
  // O_NONBLOCK lets Reset read until the pipe is empty instead of blocking; O_CLOEXEC keeps the
  // pipe out of child processes.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw EAESocketError(errno);
  FImpl->Read = fds[0];
  FImpl->Write = fds[1];
}

TAEConnectCancel::~TAEConnectCancel() {
  ::close(FImpl->Read);
  ::close(FImpl->Write);
}

void TAEConnectCancel::Cancel() {
  std::lock_guard lock(FImpl->Lock);
  // A second Cancel returns here, so the pipe never holds more than one byte.
  if (FImpl->Cancelled.exchange(true)) return;
  const std::uint8_t one = 1;
  // The pipe is empty here, so this one byte always fits.
  [[maybe_unused]] const ssize_t n = ::write(FImpl->Write, &one, 1);
  // Also ends a host lookup waiting in LookUpHost.
  WakeWaiter();
}

void TAEConnectCancel::Reset() {
  std::lock_guard lock(FImpl->Lock);
  if (!FImpl->Cancelled.load()) return;
  std::uint8_t drain[16];
  // Drains until read fails, so a later connect's poll does not wake on a stale byte.
  while (::read(FImpl->Read, drain, sizeof drain) > 0) {
  }
  FImpl->Cancelled = false;
}

bool TAEConnectCancel::IsCancelled() const { return FImpl->Cancelled.load(); }

EAESocketError::EAESocketError(int code) : EAESocketError(code, std::strerror(code)) {}

std::vector<std::string> ResolveHost(const std::string& host, bool ipv4Only) {
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // With EAI_SYSTEM the cause is in errno, not in the returned code.
  if (rc == EAI_SYSTEM) throw EAESocketError(errno);
  if (rc != 0) throw EAESocketError(rc, ::gai_strerror(rc));
  // Owned only after success, as res is not filled on failure.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::vector<std::string> found;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address as text without a reverse lookup.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      found.emplace_back(text);
  }
  // Also thrown when entries came back but none could be turned into text.
  if (found.empty()) throw EAESocketError(EAI_NONAME, ::gai_strerror(EAI_NONAME));
  return found;
}

void EnsureSocketsStarted() {}

bool IsConnectionEndedError(int code) {
  return code == ECONNRESET || code == ECONNABORTED || code == EPIPE || code == ESHUTDOWN || code == ENOTCONN;
}

TAESocket TAESocket::Connect(const std::string& host, std::uint16_t port, int connectTimeoutMs,
                             TAEConnectCancel* cancel, const TAEHostResolver& resolver) {
  // Checked before resolving, so a cancelled token never starts a lookup thread.
  if (cancel != nullptr && cancel->IsCancelled()) throw EAEConnectCancelled();
  const sockaddr_in addr = ResolveIpv4(host, port, cancel, resolver);
  TAESocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) throw EAESocketError(errno);
  const int fd = Fd(s.FHandle);
  // Non-blocking only for the connect, so that its wait is bounded; reads and writes
  // wait in poll() with their own limits.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw EAESocketError(errno);
    // The pipe's read end is readable exactly while cancelled, so a Cancel during the wait ends
    // poll early.
    const int r = PollConnect(fd, cancel != nullptr ? cancel->FImpl->Read : -1, connectTimeoutMs);
    if (r < 0) throw EAESocketError(errno);
    if (r == 0) throw EAEConnectTimeout();
    // Tested before SO_ERROR, as poll may have returned because of the pipe while the connect is
    // still pending.
    if (cancel != nullptr && cancel->IsCancelled()) throw EAEConnectCancelled();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // SO_ERROR holds the connect's outcome once the socket turns writable.
    if (err != 0) throw EAESocketError(err);
  }
  ::fcntl(fd, F_SETFL, flags);
  return s;
}

void TAESocket::SendAll(std::span<const std::uint8_t> data, int stallTimeoutMs) {
  if (!IsOpen()) throw EAESocketError(ENOTCONN);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE.
    const ssize_t n = ::send(Fd(FHandle), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw EAESocketError(errno);
    // The stall limit bounds each wait for room, not the whole send: a peer reading slowly but
    // steadily never times out.
    const int r = PollOne(Fd(FHandle), POLLOUT, stallTimeoutMs);
    if (r < 0) throw EAESocketError(errno);
    if (r == 0) throw EAESocketError(ETIMEDOUT);
  }
}

std::ptrdiff_t TAESocket::Receive(std::span<std::uint8_t> buf, int timeoutMs) {
  if (!IsOpen()) throw EAESocketError(ENOTCONN);
  const int r = PollOne(Fd(FHandle), POLLIN, timeoutMs);
  if (r < 0) throw EAESocketError(errno);
  // -1 means nothing arrived in time; 0 from recv below means the peer closed its side.
  if (r == 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(Fd(FHandle), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Readiness that vanished before recv is reported as no data, like a timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw EAESocketError(errno);
  }
}

void TAESocket::Shutdown() {
  if (IsOpen()) ::shutdown(Fd(FHandle), SHUT_RDWR);  // ENOTCONN after the peer left is fine
}

void TAESocket::Close() {
  // Release empties the handle first, so this object never keeps a closed descriptor.
  if (IsOpen()) ::close(Fd(Release()));  // the descriptor is released even when close reports an error
}
