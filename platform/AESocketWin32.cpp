#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AESocket.h"
#include "AETextWin32.h"

namespace {

SOCKET Sock(TAESocket::THandle h) { return static_cast<SOCKET>(h); }

[[noreturn]] void ThrowLast() { throw EAESocketError(::WSAGetLastError()); }

// select() for one socket: 1 ready, 0 time-out; raises on error.
int WaitOne(SOCKET s, bool forWrite, int timeoutMs) {
  fd_set rw, ex;
  FD_ZERO(&rw);
  FD_ZERO(&ex);
  FD_SET(s, &rw);
  FD_SET(s, &ex);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = ::select(0, forWrite ? nullptr : &rw, forWrite ? &rw : nullptr, &ex, &tv);
  if (r == SOCKET_ERROR) ThrowLast();
  return r > 0 ? 1 : 0;
}

void SetBlocking(SOCKET s, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &nb);
}

sockaddr_in ResolveIpv4(const std::string& host, std::uint16_t port, TAEConnectCancel* cancel,
                        const TAEHostResolver& resolver) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  for (const std::string& text : LookUpHost(host, true, cancel, resolver))
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) == 1) return addr;
  throw EAESocketError(WSAHOST_NOT_FOUND);
}

// Owns a WSA event; closes it when destroyed.
class TScopedEvent {
 public:
  TScopedEvent() : FEvent(::WSACreateEvent()) {
    if (FEvent == WSA_INVALID_EVENT) ThrowLast();
  }
  TScopedEvent(const TScopedEvent&) = delete;
  TScopedEvent& operator=(const TScopedEvent&) = delete;
  ~TScopedEvent() { ::WSACloseEvent(FEvent); }
  WSAEVENT Get() const { return FEvent; }

 private:
  WSAEVENT FEvent;
};

}  // namespace

// A manual-reset event, set exactly while cancelled: a connect waits on it beside its
// socket's own event.
struct TAEConnectCancel::TImpl {
  TScopedEvent Event;
  std::mutex Lock;
  std::atomic<bool> Cancelled{false};
};

TAEConnectCancel::TAEConnectCancel() {
  EnsureSocketsStarted();
  FImpl = std::make_unique<TImpl>();
}

TAEConnectCancel::~TAEConnectCancel() = default;

void TAEConnectCancel::Cancel() {
  {
    std::lock_guard lock(FImpl->Lock);
    FImpl->Cancelled = true;
    ::WSASetEvent(FImpl->Event.Get());
  }
  WakeWaiter();
}

void TAEConnectCancel::Reset() {
  std::lock_guard lock(FImpl->Lock);
  FImpl->Cancelled = false;
  ::WSAResetEvent(FImpl->Event.Get());
}

bool TAEConnectCancel::IsCancelled() const { return FImpl->Cancelled.load(); }

EAESocketError::EAESocketError(int code) : EAESocketError(code, Win32ErrorText(static_cast<DWORD>(code))) {}

std::vector<std::string> ResolveHost(const std::string& host, bool ipv4Only) {
  EnsureSocketsStarted();
  ADDRINFOW hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  // The wide call, so that a name outside the code page resolves too.
  const int rc = ::GetAddrInfoW(Utf8ToWide(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) throw EAESocketError(rc);
  const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(res, &::FreeAddrInfoW);
  std::vector<std::string> found;
  for (const ADDRINFOW* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    wchar_t text[NI_MAXHOST] = {};
    if (::GetNameInfoW(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, NI_MAXHOST, nullptr, 0,
                       NI_NUMERICHOST) == 0)
      found.push_back(WideToUtf8(text));
  }
  if (found.empty()) throw EAESocketError(WSAHOST_NOT_FOUND);
  return found;
}

bool IsConnectionEndedError(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN || code == WSAENOTCONN;
}

TAESocket TAESocket::Connect(const std::string& host, std::uint16_t port, int connectTimeoutMs,
                             TAEConnectCancel* cancel, const TAEHostResolver& resolver) {
  if (cancel != nullptr && cancel->IsCancelled()) throw EAEConnectCancelled();
  EnsureSocketsStarted();
  const sockaddr_in addr = ResolveIpv4(host, port, cancel, resolver);
  TAESocket s(static_cast<THandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (Sock(s.FHandle) == INVALID_SOCKET) ThrowLast();
  const SOCKET h = Sock(s.FHandle);
  // Non-blocking (the event selection makes it so), so that the connect's wait is
  // bounded and a cancel's event can end it.
  TScopedEvent connected;
  if (::WSAEventSelect(h, connected.Get(), FD_CONNECT) == SOCKET_ERROR) ThrowLast();
  if (::connect(h, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) throw EAESocketError(err);
    const WSAEVENT events[2] = {connected.Get(), cancel != nullptr ? cancel->FImpl->Event.Get() : nullptr};
    const DWORD r = ::WSAWaitForMultipleEvents(cancel != nullptr ? 2 : 1, events, FALSE,
                                               static_cast<DWORD>(std::max(connectTimeoutMs, 0)), FALSE);
    if (r == WSA_WAIT_FAILED) ThrowLast();
    if (r == WSA_WAIT_TIMEOUT) throw EAEConnectTimeout();
    if (r == WSA_WAIT_EVENT_0 + 1) throw EAEConnectCancelled();
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(h, connected.Get(), &happened) == SOCKET_ERROR) ThrowLast();
    if ((happened.lNetworkEvents & FD_CONNECT) != 0 && happened.iErrorCode[FD_CONNECT_BIT] != 0)
      throw EAESocketError(happened.iErrorCode[FD_CONNECT_BIT]);
  }
  // Stays non-blocking (the event selection made it so): reads and writes wait in
  // select() with their own limits.
  ::WSAEventSelect(h, nullptr, 0);
  return s;
}

void TAESocket::SendAll(std::span<const std::uint8_t> data, int stallTimeoutMs) {
  if (!IsOpen()) throw EAESocketError(WSAENOTCONN);
  const SOCKET s = Sock(FHandle);
  // A blocking send returns only once Winsock has taken every byte, which a peer that
  // stops reading never lets happen: send without blocking, and wait for room against
  // the stall limit instead.
  SetBlocking(s, false);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1 << 20);
    const int n = ::send(s, reinterpret_cast<const char*>(data.data() + done), static_cast<int>(chunk), 0);
    if (n != SOCKET_ERROR) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) throw EAESocketError(err);
    if (WaitOne(s, true, stallTimeoutMs) == 0) throw EAESocketError(WSAETIMEDOUT);
  }
}

std::ptrdiff_t TAESocket::Receive(std::span<std::uint8_t> buf, int timeoutMs) {
  if (!IsOpen()) throw EAESocketError(WSAENOTCONN);
  if (WaitOne(Sock(FHandle), false, timeoutMs) == 0) return -1;
  const int n = ::recv(Sock(FHandle), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return -1;
    throw EAESocketError(err);
  }
  return n;
}

void TAESocket::Shutdown() {
  if (IsOpen()) ::shutdown(Sock(FHandle), SD_BOTH);  // WSAENOTCONN after the peer left is fine
}

void TAESocket::Close() {
  if (IsOpen()) ::closesocket(Sock(Release()));  // the handle is released even when close reports an error
}
