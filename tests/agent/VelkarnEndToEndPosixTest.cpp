// Linux-only ends of the program: a stop by SIGTERM, a start without standard output, a
// second copy of another user, and a UdpHost name given by a hosts file of the test's own.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "AETestProcess.h"
#include "VelkarnProgramKit.h"
#include "VelkarnTestKit.h"

namespace fs = std::filesystem;

class EndToEndPosix : public testing::Test {
 protected:
  void SetUp() override { Program.WriteIni(BaseIni(), {}); }
  TIniValues BaseIni() {
    return {{"Agent.Channels", "2"}, {"Agent.HitsPerSecPerChannel", "10"},
            {"Agent.SamplesPerHit", "512"}, {"Agent.DataRoot", Temp.Str("Data")},
            {"Network.UdpPort", std::to_string(Udp.Port())},
            {"Network.WaveServerPort", std::to_string(FreeLoopbackTcpPort())}};
  }
  TTestProcess::TOptions Options(std::vector<std::string> args) { return Program.Options(std::move(args)); }
  bool WaitForText(const fs::path& file, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> d;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFileBytes(file).find(text) != std::string::npos) return true;
      Udp.Receive(d, 50);  // paces the poll and keeps the socket drained
    }
    return false;
  }

  TAETempDir Temp;
  TVelkarnCopy Program{Temp};
  TTestUdpReceiver Udp;
};

TEST_F(EndToEndPosix, SigtermShutsDownInOrder) {
  TTestProcess p(Options({}));  // no run time: until stopped
  ASSERT_TRUE(WaitForText(Temp.Path() / "out.txt", "Tray: ", 30000));
  p.RequestStop();
  ASSERT_EQ(p.Wait(10000), 0);
  const std::string out = ReadFileBytes(Temp.Path() / "out.txt");
  const auto stopping = out.find("Tray: user session False");
  const auto report = out.find("\r\nStopping...\r\n\r\nClassifier vs. simulator truth (rows = true class):\r\n");
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_NE(report, std::string::npos);
  EXPECT_LT(stopping, report);
  EXPECT_NE(out.find("   unknown "), std::string::npos);
}

TEST_F(EndToEndPosix, ASecondCopyOfAnotherUserEndsWithTwoAndItsLine) {
  ASSERT_EQ(::geteuid(), 0u) << "this check starts a copy as another user: run it as root, as CI does";
  TTestProcess first(Options({"30"}));
  ASSERT_TRUE(WaitForText(Temp.Path() / "out.txt", "Ctrl+C to stop.", 30000));
  auto o = Program.Options({"5"}, "second.txt");
  o.Uid = 65534;  // nobody: the lock file is root's, and not writable for this copy
  TTestProcess second(o);
  EXPECT_EQ(second.Wait(30000), 2);
  EXPECT_EQ(ReadFileBytes(Temp.Path() / "second.txt"),
            "KIVU Velkarn is already running on this computer; this copy exits.\r\n");
}

TEST_F(EndToEndPosix, WithoutStandardOutputTheLinesGoToTheLogFileAppended) {
  auto o = Options({"-1"});
  o.NoStdout = true;
  for (int run = 1; run <= 2; ++run) {
    TTestProcess p(o);
    ASSERT_EQ(p.Wait(30000), 0);
    const std::string log = ReadFileBytes(Temp.Path() / "Velkarn.log");
    std::size_t banners = 0;
    for (std::size_t pos = 0; (pos = log.find("Velkarn 1: 2 channels", pos)) != std::string::npos; ++pos) ++banners;
    EXPECT_EQ(banners, static_cast<std::size_t>(run)) << "appended, not replaced";
    EXPECT_NE(log.find("Stopping...\r\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Temp.Path() / "out.txt"));
}

// A name with an IPv6 and an IPv4 address, which the system's resolver sorts IPv6 first:
// the records go to the IPv4 address, where a collector listens as the rest of the
// system does.
TEST_F(EndToEndPosix, ADualStackUdpHostSendsEveryRecordToItsIpv4Address) {
  TTestDualCollectors collectors;
  WriteFileBytes(Temp.Path() / "hosts", "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n");
  Program.WriteIni(BaseIni(), {{"Network.UdpHost", "dual.test"},
                               {"Network.UdpPort", std::to_string(collectors.Port())},
                               {"Network.PingIntervalSec", "1"}});
  auto o = Options({"3"});
  o.HostsFile = Temp.Str("hosts");
  TTestProcess p(o);
  ASSERT_EQ(p.Wait(30000), 0) << Program.Output();
  const TDatagrams four = DrainDatagrams(*collectors.Four);
  const TDatagrams six = DrainDatagrams(*collectors.Six);
  EXPECT_TRUE(six.Hits.empty() && six.Pings.empty() && six.Params.empty() && six.Bad.empty())
      << six.Hits.size() << " hits and " << six.Pings.size() << " pings went to [::1]";
  EXPECT_TRUE(four.Bad.empty());
  ASSERT_FALSE(four.Hits.empty()) << "no hit reached 127.0.0.1\n" << Program.Output();
  EXPECT_FALSE(four.Pings.empty());
  // Records made before the lookup answered count as errors; from a channel's first hit
  // at the collector on, every hit the program made reached it.
  std::map<int, std::set<std::uint32_t>> received, expected;
  for (const TAEHitRecord& h : four.Hits) received[h.Channel].insert(h.Seq);
  for (const TAEHitRecord& h : HitsWrittenSince(Temp.Str("Data"), 0))
    if (received.count(h.Channel) != 0 && h.Seq >= *received[h.Channel].begin()) expected[h.Channel].insert(h.Seq);
  EXPECT_EQ(received, expected);
}
