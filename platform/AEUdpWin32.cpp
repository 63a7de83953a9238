/*
 * The Win32 backend of the UDP sender, shaped like the POSIX one. TImpl owns one Winsock socket
 * and the parsed destination. Aim sets that destination and closes the socket when the address
 * family changes. SendTo opens the socket on demand and sends one datagram. Error codes come from
 * WSAGetLastError and are turned into text by Win32ErrorText. A failed send is not repeated: it
 * closes the socket and raises.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <utility>

#include "AEErrors.h"
#include "AESocket.h"
#include "AETextWin32.h"
#include "AEUdp.h"
#include "AEUdpAddressPrivate.h"

struct TAEUdpSender::TImpl {
  std::string Where;
  std::uint16_t Port = 0;
  SOCKET Sock = INVALID_SOCKET;
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;

  ~TImpl() { Close(); }
  void Close() {
    if (Sock != INVALID_SOCKET) closesocket(Sock);  // nothing pending that a close error could lose
    Sock = INVALID_SOCKET;
  }
};

TAEUdpSender::TAEUdpSender(std::string host, std::uint16_t port, TOnResolve onResolve, TResolver resolver,
                           std::chrono::milliseconds retry)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Where = host + ":" + std::to_string(port);
  FImpl->Port = port;
  FLookup = NewLookup(std::move(host), port, std::move(onResolve), std::move(resolver), retry);
}

TAEUdpSender::~TAEUdpSender() { EndLookup(); }

bool TAEUdpSender::IsNumericAddress(const std::string& text) {
  sockaddr_storage addr;
  socklen_t len = 0;
  return ParseUdpAddress(text, 0, addr, len);
}

void TAEUdpSender::Aim(const std::string& address) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ParseUdpAddress(address, FImpl->Port, addr, len))
    throw EAEOsError("UDP: " + FImpl->Where + " resolved to an unusable address " + address, 0);
  // Switching between IPv4 and IPv6 needs a socket of the other family, so the old one is closed;
  // the next SendTo opens the new one.
  if (FImpl->Sock != INVALID_SOCKET && addr.ss_family != FImpl->Addr.ss_family) FImpl->Close();
  FImpl->Addr = addr;
  FImpl->AddrLen = len;
}

void TAEUdpSender::SendTo(std::span<const std::uint8_t> bytes) {
  if (FImpl->Sock == INVALID_SOCKET) {
    // Called before each socket is created, so no Winsock call comes before it.
    EnsureSocketsStarted();
    FImpl->Sock = socket(FImpl->Addr.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (FImpl->Sock == INVALID_SOCKET) {
      // Read at once, before anything else can overwrite the thread's last error.
      const int err = WSAGetLastError();
      throw EAEOsError("UDP: cannot create a socket for " + FImpl->Where + ": " +
                           Win32ErrorText(static_cast<DWORD>(err)), err);
    }
  }
  // Winsock takes a char pointer and an int length, hence the casts.
  const int n = sendto(FImpl->Sock, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&FImpl->Addr), FImpl->AddrLen);
  if (n != SOCKET_ERROR) return;
  // Taken before closesocket, which may set its own error.
  const int err = WSAGetLastError();
  FImpl->Close();  // a fresh socket next time
  throw EAEOsError("UDP: send to " + FImpl->Where + " failed: " + Win32ErrorText(static_cast<DWORD>(err)), err);
}
