// A small TCP client over the platform's sockets (Winsock or POSIX). IPv4 only.
//
// Errors raise EAESocketError, whose message is "Socket Error # <code>", CR LF, and the
// system's description; the code is errno (POSIX) or WSAGetLastError (Windows).
// Thread-safety: one socket object is used by one thread at a time, except Shutdown,
// which another thread may call to wake a blocked Receive or SendAll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "AEErrors.h"

class EAESocketError : public EAEOsError {
 public:
  explicit EAESocketError(int code);
  EAESocketError(int code, const std::string& description);
  const char* ClassName() const noexcept override { return "ESocketError"; }
  // The system's text alone, without "Socket Error # <code>".
  const std::string& Description() const noexcept { return FDescription; }

 private:
  std::string FDescription;
};

// Starts the socket library once per process (WSAStartup on Windows, nothing on POSIX).
// Thread-safe; every socket call of this layer calls it first, other socket code may too.
void EnsureSocketsStarted();

// True for the codes that mean the peer or the network ended the connection (reset,
// abort, shut down, broken pipe) rather than a fault of the call.
bool IsConnectionEndedError(int code);

// "Connect timed out." after connectTimeoutMs without an answer.
class EAEConnectTimeout : public EAEError {
 public:
  EAEConnectTimeout() : EAEError("Connect timed out.") {}
};

// "Connect cancelled." when a TAEConnectCancel ends the connect.
class EAEConnectCancelled : public EAEError {
 public:
  EAEConnectCancelled() : EAEError("Connect cancelled.") {}
};

// Lets another thread end a TAESocket::Connect at once, without waiting for its
// time-out. Cancel and IsCancelled: any thread, any time. It stays cancelled (every
// Connect given it fails at once) until Reset, which is not called while a Connect
// waits on it. Not movable: a Connect may be waiting on it.
class TAEConnectCancel;

// The numeric addresses of host (IPv4 dotted or IPv6 text), in the resolver's order;
// raises (EAEError) when there are none. Runs on a lookup thread of its own, which may
// outlive its caller by as long as one lookup takes.
using TAEHostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system's resolver: the numeric addresses of host in its order, IPv4 only when
// ipv4Only. Raises EAESocketError, also when there are none. Blocks as long as the
// system's resolver does.
std::vector<std::string> ResolveHost(const std::string& host, bool ipv4Only);

// Looks host up with resolver (empty: ResolveHost) on a thread of its own and waits
// for the answer, with no time limit of its own. When cancel is or becomes cancelled it
// raises EAEConnectCancelled at once: the system's resolver cannot be interrupted, so the
// lookup is left to end by itself and its answer is dropped. Without a cancel, which
// could end nothing, the lookup runs on the calling thread. Thread-safe.
std::vector<std::string> LookUpHost(const std::string& host, bool ipv4Only, TAEConnectCancel* cancel,
                                    const TAEHostResolver& resolver = {});

class TAEConnectCancel {
 public:
  TAEConnectCancel();
  ~TAEConnectCancel();
  TAEConnectCancel(const TAEConnectCancel&) = delete;
  TAEConnectCancel& operator=(const TAEConnectCancel&) = delete;

  void Cancel();
  void Reset();
  bool IsCancelled() const;

 private:
  friend class TAESocket;
  friend std::vector<std::string> LookUpHost(const std::string&, bool, TAEConnectCancel*, const TAEHostResolver&);
  struct TImpl;  // the backend's wake-up handle
  std::unique_ptr<TImpl> FImpl;
  // A lookup waiting on this cancel registers here, so that Cancel wakes it too.
  void WakeWaiter();
  std::mutex FWaiterLock;
  std::function<void()> FWakeWaiter;  // guarded by FWaiterLock
};

// Owns one connected socket; move-only, closes it when destroyed.
class TAESocket {
 public:
  using THandle = std::intptr_t;
  static constexpr THandle kInvalid = -1;

  TAESocket() = default;
  explicit TAESocket(THandle handle) : FHandle(handle) {}
  TAESocket(TAESocket&& other) noexcept : FHandle(other.Release()) {}
  TAESocket& operator=(TAESocket&& other) noexcept;
  TAESocket(const TAESocket&) = delete;
  TAESocket& operator=(const TAESocket&) = delete;
  ~TAESocket() { Close(); }

  // Resolves host to an IPv4 address (a dotted address is used as it is; resolver empty:
  // the system's) and connects, waiting at most connectTimeoutMs for the connect (name
  // resolution has no limit of its own). Raises EAESocketError or EAEConnectTimeout, or
  // EAEConnectCancelled when cancel (optional) is or becomes cancelled, in the lookup as
  // in the connect; nothing stays open on failure.
  static TAESocket Connect(const std::string& host, std::uint16_t port, int connectTimeoutMs,
                           TAEConnectCancel* cancel = nullptr, const TAEHostResolver& resolver = {});

  bool IsOpen() const { return FHandle != kInvalid; }
  THandle Handle() const { return FHandle; }
  // Writes every byte, continuing after partial writes, without blocking in the system:
  // a write that makes no progress for stallTimeoutMs raises (a peer that stops reading
  // must not block us for ever). A Shutdown from another thread ends its wait at once.
  void SendAll(std::span<const std::uint8_t> data, int stallTimeoutMs = 30000);
  // Waits at most timeoutMs (0: no wait) until readable, then reads once, at most
  // buf.size() bytes. Result: bytes read (> 0), 0 for the peer's orderly close, -1 when
  // nothing arrived in time. Raises EAESocketError on any other failure.
  std::ptrdiff_t Receive(std::span<std::uint8_t> buf, int timeoutMs);
  // Ends both directions; a Receive or SendAll blocked in another thread returns.
  void Shutdown();
  // Closes the socket (no effect when not open). A close error is ignored: the handle is
  // gone either way.
  void Close();
  THandle Release() {
    const THandle h = FHandle;
    FHandle = kInvalid;
    return h;
  }

 private:
  THandle FHandle = kInvalid;
};
