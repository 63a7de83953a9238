/*
 * A plain TCP carrier for MQTT: Open connects with a cancel hook that Abort can trip from another
 * thread, and Close clears it. Send and Receive move bytes over the socket. Once the peer or
 * network ends the connection, the socket is closed, so later calls raise; FOpened picks which
 * text they raise.
 */
#include "AEMqttTcpTransport.h"

#include <algorithm>

#include "AEErrors.h"
#include "AEMqttPacket.h"

TAETcpTransport::TAETcpTransport(std::string host, std::uint16_t port, TAEHostResolver resolver)
    : FHost(std::move(host)), FPort(port), FResolver(std::move(resolver)) {}

TAETcpTransport::~TAETcpTransport() { Close(); }

std::unique_ptr<IAEMqttTransport> CreateTcpTransport(const std::string& host, std::uint16_t port) {
  return std::make_unique<TAETcpTransport>(host, port);
}

std::string TAETcpTransport::Describe() const { return "mqtt://" + FHost + ":" + std::to_string(FPort); }

void TAETcpTransport::Open() {
  FSocket.Close();  // not Close: an Abort from another thread must stay in force
  if (FHost.empty()) throw EAEError("A Host is required");
  if (FPort == 0) throw EAEError("A Port is required");
  FEnded = false;
  // Cleared before connecting, so after a failed Open later calls raise "Not Connected." rather
  // than the graceful-close text.
  FOpened = false;
  // Connect leaves nothing open when it raises.
  FSocket = TAESocket::Connect(FHost, FPort, kConnectTimeoutMs, &FCancel, FResolver);
  FOpened = true;
}

void TAETcpTransport::Close() {
  FSocket.Close();
  FCancel.Reset();
}

void TAETcpTransport::Abort() { FCancel.Cancel(); }

void TAETcpTransport::MarkEnded() {
  FEnded = true;
  FSocket.Close();
}

void TAETcpTransport::ThrowClosed() const {
  if (!FOpened) throw EAEError("Not Connected.");
  throw EAEError("Connection Closed Gracefully.");
}

void TAETcpTransport::Send(const std::vector<std::uint8_t>& data) {
  // An empty send returns before the open check, so it never raises, even when closed.
  if (data.empty()) return;
  if (!FSocket.IsOpen()) ThrowClosed();
  try {
    FSocket.SendAll(data);
  } catch (const EAESocketError& e) {
    // Only errors meaning the connection ended close the socket; any other socket error is
    // re-raised with the socket left open.
    if (IsConnectionEndedError(e.OsError())) MarkEnded();
    throw;
  }
}

std::int32_t TAETcpTransport::Receive(std::vector<std::uint8_t>& buf, std::int32_t timeoutMs) {
  if (!FSocket.IsOpen()) ThrowClosed();
  std::ptrdiff_t n;
  try {
    // A negative timeout is passed as 0.
    n = FSocket.Receive(FChunk, std::max<std::int32_t>(timeoutMs, 0));
  } catch (const EAESocketError& e) {
    // Connection-ended errors fall through as n = 0, taking the same close path as an orderly
    // close.
    if (!IsConnectionEndedError(e.OsError())) throw;
    n = 0;
  }
  if (n == 0) {  // the peer's orderly close, or a reset: bytes before it were handed over already
    MarkEnded();
    ThrowClosed();
  }
  // A negative count is reported to the caller as 0 bytes, with buf untouched.
  if (n < 0) return 0;
  AppendBytes(buf, std::span<const std::uint8_t>(FChunk.data(), static_cast<std::size_t>(n)));
  return static_cast<std::int32_t>(n);
}
