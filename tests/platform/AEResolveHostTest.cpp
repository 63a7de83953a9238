// The system's resolver that the TCP connect, the WebSocket transport and the UDP sender
// share: numeric answers, IPv4 alone when asked, and an error rather than an empty list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AESocket.h"
#include "AEUdp.h"

namespace {

// Answers are numeric text, so a colon marks IPv6, including "::1" and IPv4-mapped forms; anything
// without one counts as IPv4.
bool IsIpv4(const std::string& address) { return address.find(':') == std::string::npos; }

TEST(ResolveHost, AnswersAsNumbersAndKeepsToIpv4WhenAsked) {
  struct TCase {
    const char* Host;
    bool Ipv4Only;
    std::vector<std::string> MustHold;
  };
  const TCase cases[] = {
      {"127.0.0.1", true, {"127.0.0.1"}},
      {"127.0.0.1", false, {"127.0.0.1"}},
      {"localhost", true, {"127.0.0.1"}},
      {"localhost", false, {"127.0.0.1"}},
      {"::1", false, {"::1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + (c.Ipv4Only ? " IPv4 only" : " any family"));
    const std::vector<std::string> found = ResolveHost(c.Host, c.Ipv4Only);
    for (const std::string& want : c.MustHold)
      EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want;
    if (c.Ipv4Only) {
      EXPECT_TRUE(std::all_of(found.begin(), found.end(), IsIpv4));
    }
  }
}

TEST(ResolveHost, ANameWithoutAnswerRaisesTheSystemsError) {
  struct TCase {
    const char* Host;
    bool Ipv4Only;
  };
  // "::1" with IPv4 only has no answer of the asked family, so it must raise like an unknown name
  // rather than return an empty list.
  const TCase cases[] = {{"velkarn-test.invalid", false}, {"velkarn-test.invalid", true}, {"::1", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host);
    try {
      const std::vector<std::string> found = ResolveHost(c.Host, c.Ipv4Only);
      // Any return at all fails the case, an empty list included.
      ADD_FAILURE() << "resolved to " << found.size() << " addresses";
    } catch (const EAESocketError& e) {
      EXPECT_NE(e.OsError(), 0);
      EXPECT_FALSE(e.Description().empty());
    }
  }
}

TEST(ResolveHost, TheUdpSenderTellsTheSameErrorWithItsName) {
  try {
    TAEUdpSender::SystemResolve("velkarn-test.invalid");
    ADD_FAILURE() << "resolved";
  } catch (const EAESocketError&) {
    // This handler comes before the EAEOsError one, so a socket-layer error fails here before the
    // general handler could accept it.
    ADD_FAILURE() << "the socket layer's class leaked";
  } catch (const EAEOsError& e) {
    // rfind from position 0 returning 0 checks the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("cannot resolve velkarn-test.invalid: ", 0), 0u) << e.what();
    EXPECT_NE(e.OsError(), 0);
  }
}

}  // namespace
