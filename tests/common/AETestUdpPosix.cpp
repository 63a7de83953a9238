/*
 * POSIX sockets behind TTestUdpReceiver. Each constructor opens and binds one datagram socket, and
 * TImpl keeps its descriptor and port. Receive polls before it reads one datagram; the destructor
 * closes the socket. FreeLoopbackTcpPort binds a TCP socket to port 0 and reports the number the
 * system picked.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "AETestUdp.h"

struct TTestUdpReceiver::TImpl {
  int Fd = -1;
  std::uint16_t Port = 0;
};

TTestUdpReceiver::TTestUdpReceiver() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (FImpl->Fd < 0) throw std::runtime_error("socket");
  // An 8 MiB receive buffer keeps bursts sent before the test reads from being dropped. The result
  // is unchecked, and the kernel may cap the size.
  const int big = 8 << 20;
  ::setsockopt(FImpl->Fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so the system picks the port; getsockname reads it back.
  if (::bind(FImpl->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(FImpl->Fd, reinterpret_cast<sockaddr*>(&a), &len);
  FImpl->Port = ntohs(a.sin_port);
}

TTestUdpReceiver::TTestUdpReceiver(TIpv6Loopback at) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (FImpl->Fd < 0) throw std::runtime_error(std::string("socket6: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(FImpl->Fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(at.Port);
  if (::bind(FImpl->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(FImpl->Fd);
    throw std::runtime_error("bind [::1]:" + std::to_string(at.Port) + ": " + std::strerror(err));
  }
  FImpl->Port = at.Port;
}

TTestUdpReceiver::~TTestUdpReceiver() { ::close(FImpl->Fd); }

std::uint16_t TTestUdpReceiver::Port() const { return FImpl->Port; }

bool TTestUdpReceiver::Receive(std::vector<std::uint8_t>& datagram, int timeoutMs) {
  pollfd p{FImpl->Fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  // 65536 bytes holds any UDP datagram; the vector is then cut to the length received.
  datagram.resize(65536);
  const ssize_t n = ::recv(FImpl->Fd, datagram.data(), datagram.size(), 0);
  if (n < 0) return false;
  datagram.resize(static_cast<std::size_t>(n));
  return true;
}

std::uint16_t FreeLoopbackTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind tcp");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket is already closed, so another program may take the port before the caller uses it.
  return ntohs(a.sin_port);
}
