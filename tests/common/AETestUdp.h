// A UDP receiver on 127.0.0.1 with a port chosen by the system, for tests; or on [::1]
// alone at a given port, as an IPv6 collector beside an IPv4 one.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// A TCP port that was free on 127.0.0.1 a moment ago (bound to port 0, then closed),
// so that programs run side by side do not share their listening port.
std::uint16_t FreeLoopbackTcpPort();

class TTestUdpReceiver {
 public:
  TTestUdpReceiver();  // binds 127.0.0.1:0; fails the test's assertions on error via throw
  // Binds [::1]:port, IPv6 only, so that it takes nothing sent to 127.0.0.1:port; throws
  // std::runtime_error when the port is taken there.
  struct TIpv6Loopback {
    std::uint16_t Port;
  };
  explicit TTestUdpReceiver(TIpv6Loopback at);
  ~TTestUdpReceiver();
  std::uint16_t Port() const;
  // Waits at most timeoutMs for one datagram; false when none came.
  bool Receive(std::vector<std::uint8_t>& datagram, int timeoutMs);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// An IPv4 collector on 127.0.0.1 and an IPv6 one on [::1] (IPv6 only), on one port.
struct TTestDualCollectors {
  TTestDualCollectors() {
    // The port is free on 127.0.0.1 but may be taken on [::1] by another test: a few
    // tries with a fresh port.
    for (int attempt = 0; attempt < 20 && !Six; ++attempt) {
      Four = std::make_unique<TTestUdpReceiver>();
      try {
        Six = std::make_unique<TTestUdpReceiver>(TTestUdpReceiver::TIpv6Loopback{Four->Port()});
      } catch (const std::runtime_error&) {
        // taken there: the next try
      }
    }
    if (!Six) throw std::runtime_error("no UDP port free on both 127.0.0.1 and [::1]");
  }
  std::uint16_t Port() const { return Four->Port(); }
  std::unique_ptr<TTestUdpReceiver> Four, Six;
};
