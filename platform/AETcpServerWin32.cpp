#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "AEErrors.h"
#include "AESocket.h"
#include "AESocketAddressPrivate.h"
#include "AETcpServerBackend.h"
#include "AETextWin32.h"

namespace {

// How long the accept loop waits for a signal before it looks for a connection anyway.
constexpr DWORD kAcceptRecheckMs = 200;

// The piece of a write handed to the system at a time; see TWinAcceptedSocket::Send.
constexpr std::size_t kSendPiece = 256 * 1024;

[[noreturn]] void ThrowSocketError(const std::string& step, int err) {
  throw EAEOsError(step + ": " + Win32ErrorText(static_cast<DWORD>(err)), err);
}

// Winsock must be started once per process before the first socket call; the socket
// layer does it for every user.
void EnsureWinsock() { EnsureSocketsStarted(); }

const char* FamilyName(TAEAddressFamily family) { return family == TAEAddressFamily::IPv4 ? "IPv4" : "IPv6"; }

class TScopedSocket {
 public:
  explicit TScopedSocket(SOCKET s = INVALID_SOCKET) : FSocket(s) {}
  TScopedSocket(TScopedSocket&& o) noexcept : FSocket(o.Release()) {}
  TScopedSocket& operator=(TScopedSocket&&) = delete;
  ~TScopedSocket() {
    if (FSocket != INVALID_SOCKET) ::closesocket(FSocket);  // nothing left that a close error could lose
  }
  SOCKET Get() const { return FSocket; }
  SOCKET Release() { return std::exchange(FSocket, INVALID_SOCKET); }

 private:
  SOCKET FSocket;
};

class TScopedEvent {
 public:
  TScopedEvent() : FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (FEvent == nullptr) ThrowSocketError("Cannot create an event", static_cast<int>(GetLastError()));
  }
  TScopedEvent(const TScopedEvent&) = delete;
  TScopedEvent& operator=(const TScopedEvent&) = delete;
  ~TScopedEvent() { CloseHandle(FEvent); }
  HANDLE Get() const { return FEvent; }

 private:
  HANDLE FEvent;
};

// Reads and writes are overlapped and wait on the I/O event together with an abort
// event: a blocking recv() cannot be woken reliably from another thread on Windows
// (shutdown() does not promise it, and closesocket() would free a handle still in use).
class TWinAcceptedSocket final : public IAEAcceptedSocket {
 public:
  TWinAcceptedSocket(SOCKET s, std::string peer) : FSocket(s), FPeer(std::move(peer)) {}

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
    ::shutdown(FSocket.Get(), SD_SEND);  // the peer sees the end right after the last reply
  }

  bool IsOpen() const override { return FOpen; }
  std::string PeerAddress() const override { return FPeer; }

  void Abort() override {
    FOpen = false;
    FAborted = true;
    SetEvent(FAbort.Get());
  }

  SOCKET Handle() const { return FSocket.Get(); }

  // What the connection's last read has brought, seen from another thread: a read that
  // took bytes hands them to the thread, which may not yet have told its phase, and a
  // pending read takes bytes and the peer's end before the socket shows them. Quiet when
  // it tells nothing.
  TAEPeerSign ReadSign() {
    std::lock_guard lock(FReadLock);
    if (FRead == TRead::Brought) return TAEPeerSign::Waiting;
    if (FRead != TRead::Pending) return TAEPeerSign::Quiet;
    DWORD done = 0;
    DWORD flags = 0;
    if (WSAGetOverlappedResult(FSocket.Get(), &FOv, &done, FALSE, &flags))
      return done > 0 ? TAEPeerSign::Waiting : TAEPeerSign::Gone;
    return WSAGetLastError() == WSA_IO_INCOMPLETE ? TAEPeerSign::Quiet : TAEPeerSign::Gone;
  }

 private:
  // The first byte is waited for without a limit; with one, the rest must come within it
  // of the first.
  void Read(void* buffer, std::size_t size, std::optional<std::chrono::milliseconds> completeWithin) {
    auto* p = static_cast<char*>(buffer);
    DWORD n = Transfer(true, p, size, std::nullopt);
    if (n == size) {
      if (!EnterPhase(TAEConnectionPhase::Working)) Taken();
      return;
    }
    const auto begun = std::chrono::steady_clock::now();
    if (!EnterPhase(TAEConnectionPhase::Request, begun.time_since_epoch().count())) Taken();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (completeWithin) deadline = begun + *completeWithin;
    do {
      p += n;
      size -= n;
      n = Transfer(true, p, size, deadline);
    } while (n < size);
    EnterPhase(TAEConnectionPhase::Working);
  }

  // A write goes out in pieces, so that each piece the peer takes tells the server that
  // the reply advances; a pending overlapped send tells nothing until it is done. Once a
  // piece has to wait, the write counts as a reply the peer has to take and its time
  // limit starts.
  void Send(const void* data, std::size_t size, std::optional<std::chrono::milliseconds> takenWithin) {
    std::chrono::steady_clock::rep handedAt = 0;
    if (!BeginSend(handedAt)) Taken();
    bool taken = false;  // by the server while Sent: the write goes on, then the connection ends
    auto* p = const_cast<char*>(static_cast<const char*>(data));  // WSABUF is not const; WSASend only reads
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool waited = false;
    while (size > 0) {
      DWORD n = 0;
      if (!Post(false, p, std::min(size, kSendPiece), n)) {
        waited = true;
        const auto since = std::chrono::steady_clock::now();
        if (!taken) taken = !LeaveSent(TAEConnectionPhase::Reply, since.time_since_epoch().count());
        if (takenWithin && !deadline) deadline = since + *takenWithin;
        n = Await(false, deadline, "the reply was not taken in time");
      }
      p += n;
      size -= n;
    }
    // The write is out: the connection may be taken for another again, idle since it was
    // handed over if it went at once.
    if (taken || !LeaveSent(TAEConnectionPhase::Idle, waited ? Now() : handedAt)) Taken();
  }

  // Moves what the system has at once, else waits for it until deadline (none: no limit).
  // Returns the bytes moved, at least one: a read raises at the peer's end.
  DWORD Transfer(bool receive, char* p, std::size_t size,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    DWORD n = 0;
    if (!Post(receive, p, size, n)) return Await(receive, deadline, "the request was not whole in time");
    if (receive && n == 0) Closed();
    return n;
  }

  // Starts an overlapped transfer; true with done set when it was done at once (a reply
  // that fits the send buffer, a request already there), so that no wait costs time.
  bool Post(bool receive, char* p, std::size_t size, DWORD& done) {
    if (FAborted.load(std::memory_order_relaxed)) ShuttingDown(receive);
    WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30)), p};
    std::unique_lock lock(FReadLock, std::defer_lock);
    if (receive) {
      lock.lock();  // ReadSign must not see FOv half set up
      FRead = TRead::None;
    }
    FOv = OVERLAPPED{};
    ResetEvent(FIo.Get());
    FOv.hEvent = FIo.Get();
    DWORD flags = 0;
    const int rc = receive ? WSARecv(FSocket.Get(), &buf, 1, &done, &flags, &FOv, nullptr)
                           : WSASend(FSocket.Get(), &buf, 1, &done, 0, &FOv, nullptr);
    if (rc == 0) {
      if (receive && done > 0) FRead = TRead::Brought;
      return true;
    }
    const int err = WSAGetLastError();
    if (receive && err == WSA_IO_PENDING) FRead = TRead::Pending;
    if (err != WSA_IO_PENDING) {
      FOpen = false;
      ThrowSocketError(StepText(receive) + FPeer, err);
    }
    return false;
  }

  // Waits for the transfer that Post started; raises on failure, on Abort and at deadline.
  DWORD Await(bool receive, std::optional<std::chrono::steady_clock::time_point> deadline, const char* lateText) {
    const HANDLE events[2] = {FIo.Get(), FAbort.Get()};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, deadline ? MsUntil(*deadline) : INFINITE);
    DWORD done = 0;
    DWORD flags = 0;
    if (woke != WAIT_OBJECT_0) {
      // Cancel, then wait for the cancellation to complete: the kernel must be done with
      // FOv and the buffer before they are used again.
      CancelIoEx(reinterpret_cast<HANDLE>(FSocket.Get()), &FOv);
      WSAGetOverlappedResult(FSocket.Get(), &FOv, &done, TRUE, &flags);
      FOpen = false;
      if (woke == WAIT_TIMEOUT) throw EAEOsError(StepText(receive) + FPeer + ": " + lateText, WSAETIMEDOUT);
      ShuttingDown(receive);
    }
    if (!WSAGetOverlappedResult(FSocket.Get(), &FOv, &done, FALSE, &flags)) {
      FOpen = false;
      ThrowSocketError(StepText(receive) + FPeer, WSAGetLastError());
    }
    if (receive && done == 0) Closed();
    return done;
  }

  static std::string StepText(bool receive) { return receive ? "Cannot read from " : "Cannot write to "; }

  [[noreturn]] void ShuttingDown(bool receive) {
    FOpen = false;
    throw EAEOsError(StepText(receive) + FPeer + ": the server is shutting down", WSAESHUTDOWN);
  }

  static DWORD MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
  }

  [[noreturn]] void Taken() {
    FOpen = false;
    throw EAEOsError("Connection to " + FPeer + " closed for a new one", WSAECONNABORTED);
  }

  [[noreturn]] void Closed() {
    FOpen = false;
    throw EAEOsError("Connection closed by " + FPeer, 0);
  }

  TScopedSocket FSocket;
  std::string FPeer;
  std::atomic<bool> FOpen{true};
  std::atomic<bool> FAborted{false};  // set before FAbort, so that Post need not ask the system
  TScopedEvent FIo;
  TScopedEvent FAbort;
  std::mutex FReadLock;
  OVERLAPPED FOv{};  // of the transfer in progress; set up by the connection's thread under FReadLock for a read
  // The last read: none yet (or done with nothing), pending in FOv, or done at once with
  // bytes. Kept until the next read, so that it still tells after the thread has its
  // bytes; guarded by FReadLock.
  enum class TRead { None, Pending, Brought } FRead = TRead::None;
};

class TWinListenSocket final : public IAEListenSocket {
 public:
  TWinListenSocket(TScopedSocket s, std::uint16_t port) : FSocket(std::move(s)), FPort(port) {
    if (WSAEventSelect(FSocket.Get(), FAccept.Get(), FD_ACCEPT) != 0)
      ThrowSocketError("Cannot listen on TCP port " + std::to_string(port), WSAGetLastError());
  }

  std::unique_ptr<IAEAcceptedSocket> Accept() override {
    for (;;) {
      // Once Deactivate has asked, pending connections are not taken.
      if (WaitForSingleObject(FWake.Get(), 0) == WAIT_OBJECT_0) return nullptr;
      // Accept first and wait only when nothing is pending: FD_ACCEPT is signalled once
      // per burst on some stacks, so waiting first would strand a backlog.
      // The peer's address is asked for afterwards: Wine fails accept() with an address
      // buffer for a peer that has already reset, and leaves that peer at the head of
      // the backlog, so every later connection would wait behind it.
      TScopedSocket conn(::accept(FSocket.Get(), nullptr, nullptr));
      if (conn.Get() == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
          WaitForConnection();
          continue;
        }
        // A peer that reset before we got to it leaves nothing to accept: no error.
        if (err == WSAECONNRESET || err == WSAEINTR) continue;
        ThrowSocketError("Cannot accept a connection on TCP port " + std::to_string(FPort), err);
      }
      // The accepted socket inherits the listener's event selection and non-blocking
      // mode; undo both so that it is a plain socket.
      WSAEventSelect(conn.Get(), nullptr, 0);
      u_long blocking = 0;
      ioctlsocket(conn.Get(), FIONBIO, &blocking);
      const BOOL one = TRUE;
      // Replies go out as soon as they are written; a latency hint, serving works without it.
      setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      SetHandleInformation(reinterpret_cast<HANDLE>(conn.Get()), HANDLE_FLAG_INHERIT, 0);
      sockaddr_storage addr{};
      int len = sizeof addr;
      getpeername(conn.Get(), reinterpret_cast<sockaddr*>(&addr), &len);  // "?" for a peer gone already
      return std::make_unique<TWinAcceptedSocket>(conn.Release(), DescribePeer(addr));
    }
  }

  void Wake() override { SetEvent(FWake.Get()); }
  std::uint16_t Port() const override { return FPort; }

 private:
  // The wait is bounded: Wine can record the FD_ACCEPT of a connection that accept()
  // has already taken, and then signal no later one until an accept succeeds, so a
  // connection could wait for ever. Looking again now and then costs next to nothing.
  void WaitForConnection() {
    const HANDLE events[2] = {FWake.Get(), FAccept.Get()};
    if (WaitForMultipleObjects(2, events, FALSE, kAcceptRecheckMs) == WAIT_FAILED)
      ThrowSocketError("Cannot wait for connections on TCP port " + std::to_string(FPort),
                       static_cast<int>(GetLastError()));
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(FSocket.Get(), FAccept.Get(), &happened);  // resets the event
  }

  TScopedSocket FSocket;
  std::uint16_t FPort;
  TScopedEvent FAccept;
  TScopedEvent FWake;
};

}  // namespace

// One poll over them all, so that the system is asked once; it answers from the socket's
// own state. What a connection's read has already taken it cannot see: its read tells.
void LookAtPeers(std::span<IAEAcceptedSocket* const> sockets, std::span<TAEPeerSign> signs) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i)
    fds[i] = {static_cast<const TWinAcceptedSocket*>(sockets[i])->Handle(), POLLRDNORM, 0};
  const bool polled = !fds.empty() && WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) != SOCKET_ERROR;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SHORT r = polled ? fds[i].revents : 0;
    u_long waiting = 0;
    if (r & POLLERR)
      signs[i] = TAEPeerSign::Gone;
    else if (r & POLLHUP)  // an end after bytes still to read is no end yet
      signs[i] = (r & POLLRDNORM) && ioctlsocket(fds[i].fd, FIONREAD, &waiting) == 0 && waiting > 0
                     ? TAEPeerSign::Waiting
                     : TAEPeerSign::Gone;
    else
      signs[i] = (r & POLLRDNORM) ? TAEPeerSign::Waiting : TAEPeerSign::Quiet;
    if (signs[i] != TAEPeerSign::Gone)
      if (const TAEPeerSign read = static_cast<TWinAcceptedSocket*>(sockets[i])->ReadSign(); read != TAEPeerSign::Quiet)
        signs[i] = read;
  }
}

std::unique_ptr<IAEListenSocket> OpenTcpListener(TAEAddressFamily family, std::uint16_t port) {
  EnsureWinsock();
  const bool v6 = family == TAEAddressFamily::IPv6;
  const std::string what = "Cannot listen on TCP port " + std::to_string(port) + " (" + FamilyName(family) + ")";
  TScopedSocket s(WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.Get() == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    if (v6 && (err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT)) return nullptr;  // no IPv6 here
    ThrowSocketError(what, err);
  }
  const BOOL one = TRUE;
  // Without exclusive use another program could bind the same port on a specific
  // address and take our connections; a refusal only loses that protection.
  setsockopt(s.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (v6 && setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    ThrowSocketError(what, WSAGetLastError());

  sockaddr_storage addr;
  int len = FillAnyAddress(v6, port, addr);
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = WSAGetLastError();
    if (v6 && (err == WSAEADDRNOTAVAIL || err == WSAEAFNOSUPPORT)) return nullptr;  // IPv6 switched off
    ThrowSocketError(what, err);
  }
  if (::listen(s.Get(), SOMAXCONN) != 0) ThrowSocketError(what, WSAGetLastError());
  len = sizeof addr;
  if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) ThrowSocketError(what, WSAGetLastError());
  const std::uint16_t bound = PortOf(addr);
  return std::make_unique<TWinListenSocket>(std::move(s), bound);
}

bool IsAddressInUseError(int osError) { return osError == WSAEADDRINUSE || osError == WSAEACCES; }
