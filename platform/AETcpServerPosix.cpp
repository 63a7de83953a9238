#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "AEPosixPrivate.h"
#include "AESocketAddressPrivate.h"
#include "AETcpServerBackend.h"

namespace {

[[noreturn]] void ThrowSocketError(const std::string& step, int err) {
  throw EAEOsError(step + ": " + std::strerror(err), err);
}

// How often a write waiting for a slow peer looks whether the peer took anything: well
// within kConnectionStallLimit.
constexpr std::chrono::milliseconds kProgressLook{100};

const char* FamilyName(TAEAddressFamily family) { return family == TAEAddressFamily::IPv4 ? "IPv4" : "IPv6"; }

// Every send is non-blocking and every read after a request's first byte too: the common
// case (a request in one piece, a reply that fits the socket's buffer) is one system call
// each way, and poll is asked only when the call would block.
class TPosixAcceptedSocket final : public IAEAcceptedSocket {
 public:
  TPosixAcceptedSocket(int fd, std::string peer) : FFd(fd), FPeer(std::move(peer)) {}

  void ReadExact(void* buffer, std::size_t size) override { Read(buffer, size, std::nullopt); }

  void ReadRequest(void* buffer, std::size_t size, std::chrono::milliseconds completeWithin) override {
    Read(buffer, size, completeWithin);
  }

  void Write(const void* data, std::size_t size) override { Send(data, size, std::nullopt); }

  void WriteReply(const void* data, std::size_t size, std::chrono::milliseconds takenWithin) override {
    Send(data, size, takenWithin);
  }

  void Close() override {
    FOpen = false;
    ::shutdown(FFd.Get(), SHUT_WR);  // the peer sees the end right after the last reply
  }

  bool IsOpen() const override { return FOpen; }
  std::string PeerAddress() const override { return FPeer; }

  void Abort() override {
    FOpen = false;
    ::shutdown(FFd.Get(), SHUT_RDWR);  // also wakes the poll of a timed read or write
  }

  TAEPeerSign PeerSign() const {
    // A peek leaves a request that has arrived to the connection's own read.
    char byte;
    const ssize_t n = ::recv(FFd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return TAEPeerSign::Waiting;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return TAEPeerSign::Gone;
    // Nothing to read: the thread may have just taken a request's bytes, and be about to
    // tell (a thread is often put aside right as its read returns). The system counts
    // every byte that came.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(FFd.Get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
        info.tcpi_bytes_received > ReceivedWhenIdle())
      return TAEPeerSign::Waiting;
    return TAEPeerSign::Quiet;
  }

 private:
  // The first byte is waited for without a limit; with one, the rest must come within it
  // of the first.
  void Read(void* buffer, std::size_t size, std::optional<std::chrono::milliseconds> completeWithin) {
    auto* p = static_cast<char*>(buffer);
    std::size_t n = Receive(p, size, 0);
    if (n == size) {
      if (!EnterPhase(TAEConnectionPhase::Working)) Taken();
      return;
    }
    const auto begun = std::chrono::steady_clock::now();
    if (!EnterPhase(TAEConnectionPhase::Request, begun.time_since_epoch().count())) Taken();
    do {
      p += n;
      size -= n;
      if (!completeWithin) {
        n = Receive(p, size, 0);
      } else if ((n = Receive(p, size, MSG_DONTWAIT)) == 0) {
        WaitReadable(begun + *completeWithin, *completeWithin);
      }
    } while (n < size);
    EnterPhase(TAEConnectionPhase::Working);
  }

  // Bytes read, at least one; 0 only for a non-blocking read that found none.
  std::size_t Receive(char* p, std::size_t size, int flags) {
    for (;;) {
      const ssize_t n = ::recv(FFd.Get(), p, size, flags);
      if (n > 0) {
        CountReceived(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        FOpen = false;
        throw EAEOsError("Connection closed by " + FPeer, 0);
      }
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      FOpen = false;
      ThrowSocketError("Cannot read from " + FPeer, errno);
    }
  }

  // Once a send would block, the write counts as a reply the peer has to take: its time
  // limit starts, and each advance is told to the server.
  void Send(const void* data, std::size_t size, std::optional<std::chrono::milliseconds> takenWithin) {
    std::chrono::steady_clock::rep handedAt = 0;
    if (!BeginSend(handedAt)) Taken();
    bool taken = false;  // by the server while Sent: the write goes on, then the connection ends
    const auto* p = static_cast<const char*>(data);
    std::optional<TWaitingWrite> waiting;
    while (size > 0) {
      // MSG_NOSIGNAL: a peer that has gone must raise here, not kill the process.
      const ssize_t n = ::send(FFd.Get(), p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        p += n;
        size -= static_cast<std::size_t>(n);
        if (waiting && !taken) LeaveSent(TAEConnectionPhase::Reply, Now());
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waiting) {
          waiting.emplace(std::chrono::steady_clock::now(), takenWithin);
          taken = !LeaveSent(TAEConnectionPhase::Reply, waiting->Since.time_since_epoch().count());
        }
        WaitWritable(*waiting, taken);
      } else if (n < 0 && errno != EINTR) {
        FOpen = false;
        ThrowSocketError("Cannot write to " + FPeer, errno);
      }
    }
    // The write is out: the connection may be taken for another again, idle since it was
    // handed over if it went at once.
    if (taken || !LeaveSent(TAEConnectionPhase::Idle, waiting ? Now() : handedAt)) Taken();
  }

  struct TWaitingWrite {
    TWaitingWrite(std::chrono::steady_clock::time_point since, std::optional<std::chrono::milliseconds> limit)
        : Since(since), Limit(limit) {}
    std::chrono::steady_clock::time_point Since;
    std::optional<std::chrono::milliseconds> Limit;
    int Unsent = 0;  // bytes the system has yet to see acknowledged, at the last look
  };

  // The system wakes a writer only once a third of its buffer is free, which a slow peer
  // may take seconds to make: a look now and then at what it has acknowledged tells the
  // server that such a peer still takes the reply.
  void WaitWritable(TWaitingWrite& w, bool taken) {
    w.Unsent = UnsentBytes();  // the sends since the last wait have added to it
    for (;;) {
      auto step = kProgressLook;
      if (w.Limit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.Since + *w.Limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          FOpen = false;
          ThrowSocketError("Cannot write to " + FPeer + ": the reply was not taken within " + std::to_string(w.Limit->count()) + " ms", ETIMEDOUT);
        }
        step = std::min(step, left);
      }
      pollfd pfd{FFd.Get(), POLLOUT, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(step.count()));
      if (rc > 0) return;  // room, the end or an error: send tells which
      if (rc < 0 && errno != EINTR) {
        FOpen = false;
        ThrowSocketError("Cannot write to " + FPeer, errno);
      }
      if (const int unsent = UnsentBytes(); unsent < w.Unsent) {
        w.Unsent = unsent;
        if (!taken) LeaveSent(TAEConnectionPhase::Reply, Now());
      }
    }
  }

  int UnsentBytes() const {
    int unsent = 0;
    return ::ioctl(FFd.Get(), SIOCOUTQ, &unsent) == 0 ? unsent : 0;
  }

  void WaitReadable(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{FFd.Get(), POLLIN, 0};
      const int rc = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (rc > 0) return;  // data, the end or an error: recv tells which
      if (rc < 0 && errno == EINTR) continue;
      FOpen = false;
      if (rc < 0) ThrowSocketError("Cannot read from " + FPeer, errno);
      ThrowSocketError("Cannot read from " + FPeer + ": the request was not whole within " + std::to_string(limit.count()) + " ms", ETIMEDOUT);
    }
  }

  [[noreturn]] void Taken() {
    FOpen = false;
    throw EAEOsError("Connection to " + FPeer + " closed for a new one", ECONNABORTED);
  }

  TScopedFd FFd;
  std::string FPeer;
  std::atomic<bool> FOpen{true};
};

class TPosixListenSocket final : public IAEListenSocket {
 public:
  TPosixListenSocket(TScopedFd fd, std::uint16_t port) : FFd(std::move(fd)), FPort(port) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowSocketError("Cannot create the wake-up pipe", errno);
    FWakeRead.Reset(pipeFds[0]);
    FWakeWrite.Reset(pipeFds[1]);
  }

  std::unique_ptr<IAEAcceptedSocket> Accept() override {
    for (;;) {
      // Wait on the listener and the wake-up pipe together, so that Deactivate ends the
      // wait without closing a descriptor under a thread that still uses it.
      pollfd fds[2] = {{FWakeRead.Get(), POLLIN, 0}, {FFd.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ThrowSocketError("Cannot wait for connections on TCP port " + std::to_string(FPort), errno);
      }
      if (fds[0].revents != 0) return nullptr;
      if (fds[1].revents == 0) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(FFd.Get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // The listener is non-blocking: a peer that reset before we got to it leaves
        // nothing to accept, which is no error.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
          continue;
        ThrowSocketError("Cannot accept a connection on TCP port " + std::to_string(FPort), errno);
      }
      TScopedFd conn(fd);
      // Replies go out as soon as they are written; Nagle would hold a reply's tail
      // back until the peer's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a latency hint; serving works without it
      return std::make_unique<TPosixAcceptedSocket>(conn.Release(), DescribePeer(addr));
    }
  }

  void Wake() override {
    const char byte = 1;
    // One byte suffices: the pipe is never drained, so it stays readable from now on,
    // and a full pipe (EAGAIN) is readable already.
    [[maybe_unused]] const ssize_t n = ::write(FWakeWrite.Get(), &byte, 1);
  }

  std::uint16_t Port() const override { return FPort; }

 private:
  TScopedFd FFd;
  std::uint16_t FPort;
  TScopedFd FWakeRead;
  TScopedFd FWakeWrite;
};

}  // namespace

void LookAtPeers(std::span<IAEAcceptedSocket* const> sockets, std::span<TAEPeerSign> signs) {
  for (std::size_t i = 0; i < sockets.size(); ++i) signs[i] = static_cast<const TPosixAcceptedSocket*>(sockets[i])->PeerSign();
}

std::unique_ptr<IAEListenSocket> OpenTcpListener(TAEAddressFamily family, std::uint16_t port) {
  const bool v6 = family == TAEAddressFamily::IPv6;
  const std::string what = "Cannot listen on TCP port " + std::to_string(port) + " (" + FamilyName(family) + ")";
  TScopedFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    if (v6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) return nullptr;  // no IPv6 here
    ThrowSocketError(what, errno);
  }
  const int one = 1;
  // SO_REUSEADDR lets a restarted node bind while old connections linger in TIME_WAIT;
  // on Linux it never lets two listeners share a port.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ThrowSocketError(what, errno);
  if (v6 && ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    ThrowSocketError(what, errno);

  sockaddr_storage addr;
  socklen_t len = FillAnyAddress(v6, port, addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (v6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) return nullptr;  // IPv6 switched off
    ThrowSocketError(what, errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) ThrowSocketError(what, errno);
  len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) ThrowSocketError(what, errno);
  const std::uint16_t bound = PortOf(addr);
  return std::make_unique<TPosixListenSocket>(std::move(fd), bound);
}

bool IsAddressInUseError(int osError) { return osError == EADDRINUSE; }
