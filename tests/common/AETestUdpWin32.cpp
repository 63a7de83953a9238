/*
 * Winsock version of TTestUdpReceiver and FreeLoopbackTcpPort, with the same steps as the POSIX
 * one. Each constructor and FreeLoopbackTcpPort call WSAStartup first, because Winsock needs it
 * before any socket call. TImpl keeps the socket and port. Receive waits with select instead of
 * poll, and sockets are closed with closesocket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>

#include "AETestUdp.h"

struct TTestUdpReceiver::TImpl {
  SOCKET Sock = INVALID_SOCKET;
  std::uint16_t Port = 0;
};

TTestUdpReceiver::TTestUdpReceiver() : FImpl(std::make_unique<TImpl>()) {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  FImpl->Sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (FImpl->Sock == INVALID_SOCKET) throw std::runtime_error("socket");
  // 8 MiB receive buffer, so that bursts are not dropped before the test reads; the result is
  // unchecked.
  const int big = 8 << 20;
  setsockopt(FImpl->Sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(FImpl->Sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  int len = sizeof a;
  getsockname(FImpl->Sock, reinterpret_cast<sockaddr*>(&a), &len);
  FImpl->Port = ntohs(a.sin_port);
}

TTestUdpReceiver::TTestUdpReceiver(TIpv6Loopback at) : FImpl(std::make_unique<TImpl>()) {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  FImpl->Sock = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (FImpl->Sock == INVALID_SOCKET) throw std::runtime_error("socket6: " + std::to_string(WSAGetLastError()));
  // A DWORD holds the IPV6_V6ONLY value; with it, IPv4 traffic stays off this socket and the IPv4
  // receiver can use the same port.
  const DWORD on = 1;
  setsockopt(FImpl->Sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(at.Port);
  if (bind(FImpl->Sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = WSAGetLastError();
    closesocket(FImpl->Sock);
    throw std::runtime_error("bind [::1]:" + std::to_string(at.Port) + ": error " + std::to_string(err));
  }
  FImpl->Port = at.Port;
}

TTestUdpReceiver::~TTestUdpReceiver() { closesocket(FImpl->Sock); }

std::uint16_t TTestUdpReceiver::Port() const { return FImpl->Port; }

bool TTestUdpReceiver::Receive(std::vector<std::uint8_t>& datagram, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(FImpl->Sock, &set);
  // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. Winsock
  // ignores select's first argument.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
  // 65536 bytes holds any UDP datagram; the vector is then cut to the length received.
  datagram.resize(65536);
  const int n = recv(FImpl->Sock, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()), 0);
  if (n < 0) return false;
  datagram.resize(static_cast<std::size_t>(n));
  return true;
}

std::uint16_t FreeLoopbackTcpPort() {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("bind tcp");
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  // The socket is already closed, so the port is only known to have been free a moment ago.
  return ntohs(a.sin_port);
}
