// What the TCP server needs of the socket API; one implementation per platform
// (AETcpServerPosix.cpp, AETcpServerWin32.cpp). Used only by AETcpServer.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "AETcpServer.h"

// Where a connection stands. Its own thread moves it on; the accepting thread reads it to
// choose a place to free, and takes an idle one only by TakeIdle.
enum class TAEConnectionPhase : std::uint64_t {
  Fresh,    // nothing asked yet: waiting for a first request's first byte (since: accepted)
  Idle,     // a request served: waiting for the next one's first byte (since: served)
  Request,  // a request's first byte is in, the rest is not (since: its first byte)
  Working,  // a whole request is being answered by the handler
  Reply,    // a write waits for the peer to take it (since: the write last advanced)
  Taken,    // closed by the server for a new connection
  Sent,     // a write handed to the system whose thread has not yet told how it went:
            // idle, should the thread be put aside right then (since: handed over)
};

// What the system already knows of a connection's peer, though the connection's own thread
// may not have seen it yet.
enum class TAEPeerSign { Quiet, Waiting, Gone };

// An accepted connection as the backend gives it to the server.
class IAEAcceptedSocket : public TAETcpConnection {
 public:
  // Wakes a ReadExact or Write blocked on another thread and makes every later one
  // raise. Safe from any thread while the object lives, any number of times.
  virtual void Abort() = 0;

  // The phase and since when, read together. Word is for TakeIdle.
  struct TPhaseSeen {
    TAEConnectionPhase Phase;
    std::chrono::steady_clock::rep Since;
    std::uint64_t Word;
  };
  TPhaseSeen Phase() const {
    const std::uint64_t word = FPhase.load(std::memory_order_acquire);
    return {PhaseOf(word), static_cast<std::chrono::steady_clock::rep>(word >> kPhaseBits), word};
  }
  static bool IsIdle(TAEConnectionPhase p) { return p == TAEConnectionPhase::Fresh || p == TAEConnectionPhase::Idle; }

  // Takes the connection for a new one if it is still as seen and idle (or Sent), so
  // that a request that has begun since is never cut for another. A Sent one is not to be
  // aborted: its thread finishes the write and then ends the connection.
  bool TakeIdle(const TPhaseSeen& seen) {
    std::uint64_t word = seen.Word;
    return (IsIdle(seen.Phase) || seen.Phase == TAEConnectionPhase::Sent) &&
           FPhase.compare_exchange_strong(word, Encode(TAEConnectionPhase::Taken, 0));
  }

  // Once a reply is out or the handler has returned: idle again, since servedAt (the
  // moment the reply was handed to the system, as a thread may be put aside before it
  // can tell). Only the connection's own thread ends a busy spell, so the check cannot
  // go stale.
  void MarkIdle(std::chrono::steady_clock::rep servedAt = Now()) {
    if (!IsBusy(PhaseOf(FPhase.load(std::memory_order_relaxed)))) return;
    FReceivedWhenIdle.store(FReceived, std::memory_order_relaxed);
    FPhase.store(Encode(TAEConnectionPhase::Idle, servedAt), std::memory_order_release);
  }
  // Bytes the thread had read when it last went idle (0 while fresh): more than these
  // arrived means that a request has begun, though its thread, holding the bytes, may not
  // yet have told its phase. Read after Phase.
  std::uint64_t ReceivedWhenIdle() const { return FReceivedWhenIdle.load(std::memory_order_relaxed); }

 protected:
  // For the backend, on the connection's own thread. Each returns false once the server
  // has taken the connection, which then must raise instead of going on.
  //
  // A request's bytes have come in: the whole of it (Working), or a first part at since
  // (Request).
  bool EnterPhase(TAEConnectionPhase phase, std::chrono::steady_clock::rep since = 0) {
    std::uint64_t word = FPhase.load(std::memory_order_relaxed);
    const std::uint64_t next = Encode(phase, since);
    if (IsIdle(PhaseOf(word))) return FPhase.compare_exchange_strong(word, next);  // fails only when taken
    if (PhaseOf(word) == TAEConnectionPhase::Taken) return false;
    FPhase.store(next, std::memory_order_release);  // busy phases are this thread's alone
    return true;
  }
  // A write begins (a handler may write without having read): Sent since the returned
  // time, so that the server can count the connection idle from the moment the write was
  // handed over, should the thread be put aside before it can tell. False when taken.
  bool BeginSend(std::chrono::steady_clock::rep& handedAt) {
    const TAEConnectionPhase p = PhaseOf(FPhase.load(std::memory_order_relaxed));
    if (!IsBusy(p) && !(IsIdle(p) && EnterPhase(TAEConnectionPhase::Working))) return false;
    handedAt = Now();
    FReceivedWhenIdle.store(FReceived, std::memory_order_relaxed);
    FPhase.store(Encode(TAEConnectionPhase::Sent, handedAt), std::memory_order_release);
    return true;
  }
  // The write has to wait for the peer (Reply), or is out (Idle). False when the server
  // took the connection meanwhile: the thread then finishes the write and ends it.
  bool LeaveSent(TAEConnectionPhase next, std::chrono::steady_clock::rep since) {
    std::uint64_t word = FPhase.load(std::memory_order_relaxed);
    if (PhaseOf(word) == TAEConnectionPhase::Taken) return false;
    if (PhaseOf(word) != TAEConnectionPhase::Sent) {  // a reply that waited: busy, this thread's alone
      FPhase.store(Encode(next, since), std::memory_order_release);
      return true;
    }
    return FPhase.compare_exchange_strong(word, Encode(next, since));
  }
  static std::chrono::steady_clock::rep Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  void CountReceived(std::size_t n) { FReceived += n; }

 private:
  // One word, so that the accepting thread never reads a phase with another phase's
  // time: the phase in the low bits, the steady clock's count above them.
  static constexpr int kPhaseBits = 3;
  static std::uint64_t Encode(TAEConnectionPhase p, std::chrono::steady_clock::rep since) {
    return (static_cast<std::uint64_t>(since) << kPhaseBits) | static_cast<std::uint64_t>(p);
  }
  static TAEConnectionPhase PhaseOf(std::uint64_t word) {
    return static_cast<TAEConnectionPhase>(word & ((1u << kPhaseBits) - 1));
  }
  static bool IsBusy(TAEConnectionPhase p) {
    return p == TAEConnectionPhase::Request || p == TAEConnectionPhase::Working || p == TAEConnectionPhase::Reply;
  }
  std::atomic<std::uint64_t> FPhase{Encode(TAEConnectionPhase::Fresh, Now())};
  std::uint64_t FReceived = 0;  // the connection's thread's alone
  std::atomic<std::uint64_t> FReceivedWhenIdle{0};
};

// Fills signs[i] for sockets[i] (all made by this backend's listeners) from what the
// system knows now, without waiting and without taking a byte: Gone when the peer has
// ended or reset the connection with nothing left to read, Waiting when bytes of a
// request have come that the connection's thread has not yet told of, else Quiet.
// Called on an accepting thread while the sockets live.
void LookAtPeers(std::span<IAEAcceptedSocket* const> sockets, std::span<TAEPeerSign> signs);

enum class TAEAddressFamily { IPv4, IPv6 };

// One listening socket. Accept runs on the family's listening thread; Wake comes from
// the thread that deactivates the server.
class IAEListenSocket {
 public:
  virtual ~IAEListenSocket() = default;
  // Waits for the next connection. Returns nullptr once Wake has been called; raises
  // EAEOsError when accepting fails (the caller backs off and tries again).
  virtual std::unique_ptr<IAEAcceptedSocket> Accept() = 0;
  virtual void Wake() = 0;
  virtual std::uint16_t Port() const = 0;
};

// Listens on all addresses of the family on port (0 = any free port). Returns nullptr
// when the system has no such family; raises EAEOsError naming the port otherwise.
std::unique_ptr<IAEListenSocket> OpenTcpListener(TAEAddressFamily family, std::uint16_t port);

// Whether an EAEOsError code of OpenTcpListener means "port already in use".
bool IsAddressInUseError(int osError);
