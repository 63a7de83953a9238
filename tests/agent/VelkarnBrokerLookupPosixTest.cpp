// The node's stop while the MQTT broker's name is being looked up and the name server
// never answers, over each transport, through the real program and the system's own
// resolver. The test binary runs in a private mount and network namespace: its
// resolv.conf names 127.0.0.1, where the test holds a UDP socket that reads the queries
// and answers none, and the program it starts inherits both.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "VelkarnProgramKit.h"
#include "VelkarnTestKit.h"

using namespace std::chrono_literals;

namespace {

// One try of 30 s (the resolver's longest): a stop that waited for it would show.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

// Before any thread exists (unshare refuses a mount namespace to a threaded process).
std::string EnterSilentResolver() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  char path[] = "/tmp/velkarn_resolv_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  const bool written = ::write(fd, kResolvConf, std::strlen(kResolvConf)) == static_cast<ssize_t>(std::strlen(kResolvConf));
  ::close(fd);
  const bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const int err = errno;
  ::unlink(path);  // the mount keeps the file
  if (!mounted) return std::string("bind-mounting resolv.conf: ") + std::strerror(err);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags |= IFF_UP) != 0 &&
                  ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  const int upErr = errno;
  if (s >= 0) ::close(s);
  return up ? "" : std::string("bringing lo up: ") + std::strerror(upErr);
}

const std::string kNamespaceError = EnterSilentResolver();

// The thread sanitizer's build pauses a second at every exit, to catch races there: that
// pause is no part of the node's stop. (Before any thread, as setenv must be.)
[[maybe_unused]] const bool kNoExitPause = [] {
  const char* given = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string(given != nullptr ? given : "") + " atexit_sleep_ms=0";
  return ::setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();

// The name server that never answers: takes every query and drops it.
class TSilentNameServer {
 public:
  TSilentNameServer() : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FBound = FFd >= 0 && ::bind(FFd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~TSilentNameServer() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Bound() const { return FBound; }
  // Waits at most timeoutMs for a query; true when one came (and was dropped).
  bool WaitForQuery(int timeoutMs) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[512];
    return ::recv(FFd, buf, sizeof buf, 0) > 0;
  }

 private:
  int FFd;
  bool FBound = false;
};

class BrokerLookup : public testing::TestWithParam<std::string> {
 protected:
  TAETempDir FDir;
  TVelkarnCopy FProgram{FDir};
};

// The node's stop while its first connection attempt waits for the name: its run time
// ends it (as a signal or the tray's Exit would, but on a tick of its own, whatever the
// machine's load) and its stop, from "Stopping...", ends within a second, exit code 0.
TEST_P(BrokerLookup, StopEndsTheNodeAtOnce) {
  ASSERT_EQ(kNamespaceError, "");
  TSilentNameServer dns;
  ASSERT_TRUE(dns.Bound()) << std::strerror(errno);
  FProgram.WriteIni({{"Agent.Channels", "1"},
                     {"Agent.HitsPerSecPerChannel", "1"},
                     {"Agent.SamplesPerHit", "512"},
                     {"Agent.DataRoot", FDir.Str("Data")},
                     {"Network.Transport", "mqtt"},
                     {"Mqtt.Url", GetParam()},
                     {"Mqtt.User", "agent12"},
                     {"Mqtt.Password", "pw-agent12"}},
                    {});
  auto node = FProgram.Run({"3"});
  ASSERT_TRUE(dns.WaitForQuery(30000)) << "the node asked no name server\n" << FProgram.Output();
  // The lookup, a try of 30 s, is still in progress when the run time is up.
  ASSERT_TRUE(FProgram.WaitForOutput(std::regex("Stopping\\.\\.\\."), 10s)) << FProgram.Output();
  const auto code = node->Wait(1000);
  EXPECT_EQ(code, std::optional<int>(0)) << "not ended within a second of its stop\n" << FProgram.Output();
  if (!code) node->Wait(60000);
}

INSTANTIATE_TEST_SUITE_P(Transports, BrokerLookup,
                         testing::Values("mqtt://broker.example.test:1883", "ws://broker.example.test:8080/mqtt",
                                         "wss://broker.example.test:8883/mqtt"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find(':'));
                         });

}  // namespace
