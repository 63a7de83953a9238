// The UDP sender's destination in digits, parsed alike by both backends. Included only
// by backends, after their platform's socket headers (which declare inet_pton, htons
// and the address types), never by portable code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// IPv4 or IPv6 digits into addr with port, its length into len; false for anything else
// (a name). An IPv4-mapped IPv6 address (::ffff:192.0.2.7) comes back as the IPv4
// address it carries: a Windows IPv6 socket is IPv6-only and fails every send to one,
// and on the wire the datagram is IPv4 either way.
inline bool ParseUdpAddress(const std::string& text, std::uint16_t port, sockaddr_storage& addr, socklen_t& len) {
  addr = sockaddr_storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    len = sizeof v4;
    return true;
  }
  unsigned char six[16] = {};
  if (inet_pton(AF_INET6, text.c_str(), six) != 1) return false;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(six, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, six + sizeof kMappedPrefix, 4);
    v4.sin_port = htons(port);
    len = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  v6.sin6_family = AF_INET6;
  std::memcpy(&v6.sin6_addr, six, sizeof six);
  v6.sin6_port = htons(port);
  len = sizeof v6;
  return true;
}
