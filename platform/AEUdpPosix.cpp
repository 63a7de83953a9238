/*
 * The POSIX backend of the UDP sender. TImpl holds one datagram socket and the numeric destination
 * it is aimed at. The constructor only records host:port and builds the shared lookup state. Aim
 * parses an address into Addr, and SendTo opens the socket lazily for Addr's family and sends. A
 * failed send closes the socket, so the next send starts with a fresh one.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "AEErrors.h"
#include "AEUdp.h"
#include "AEUdpAddressPrivate.h"

struct TAEUdpSender::TImpl {
  std::string Where;
  std::uint16_t Port = 0;
  int Fd = -1;
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;

  ~TImpl() { Close(); }
  void Close() {
    if (Fd >= 0) ::close(Fd);  // nothing was sent through it that a close error could lose
    Fd = -1;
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
  // Port 0 here, since only whether the text parses as digits matters.
  return ParseUdpAddress(text, 0, addr, len);
}

void TAEUdpSender::Aim(const std::string& address) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ParseUdpAddress(address, FImpl->Port, addr, len))
    throw EAEOsError("UDP: " + FImpl->Where + " resolved to an unusable address " + address, 0);
  // A socket opened for one family cannot send to the other. A move between IPv4 and IPv6 closes
  // it, and SendTo opens one of the new family; the same family keeps the socket.
  if (FImpl->Fd >= 0 && addr.ss_family != FImpl->Addr.ss_family) FImpl->Close();
  FImpl->Addr = addr;
  FImpl->AddrLen = len;
}

void TAEUdpSender::SendTo(std::span<const std::uint8_t> bytes) {
  if (FImpl->Fd < 0) {
    FImpl->Fd = ::socket(FImpl->Addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FImpl->Fd < 0)
      throw EAEOsError("UDP: cannot create a socket for " + FImpl->Where + ": " + std::strerror(errno), errno);
  }
  for (;;) {
    // MSG_NOSIGNAL makes a failure come back as an error rather than a signal.
    const ssize_t n = ::sendto(FImpl->Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&FImpl->Addr), FImpl->AddrLen);
    if (n >= 0) return;
    // An interrupted send is repeated with the same bytes.
    if (errno == EINTR) continue;
    // errno is saved before Close, whose close call may overwrite it.
    const int err = errno;
    FImpl->Close();  // a fresh socket next time
    throw EAEOsError("UDP: send to " + FImpl->Where + " failed: " + std::strerror(err), err);
  }
}
