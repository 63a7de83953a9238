// The real executable with a large backlog of old hit files, written to the disk before
// its start, as a node finds it after days switched off: acquisition goes on at once and
// with no pause while the backlog is deleted, a stop ends as promptly as ever, and the
// next start deletes what the stopped one left.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AEFileSystem.h"
#include "AEUnixScript.h"
#include "VelkarnProgramKit.h"
#include "VelkarnTestKit.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kChannels = 3;
constexpr int kHoursPerChannel = 8;
constexpr int kFilesPerHour = 1000;  // 24,000 files in all
constexpr const char* kOldDay = "20200101";

// What one run of the program showed, with the moments the test saw its lines.
struct TTimedRun {
  std::optional<int> Code;
  std::int64_t BannerFileTime = 0;  // when "Ctrl+C to stop." was first seen: the agent starts next
  std::int64_t StoppingFileTime = 0;
  std::optional<TClock::time_point> StoppingSeen;  // "Stopping...": the agent's Stop begins
  TClock::time_point Ended;
  TDatagrams Got;
};

class Backlog : public testing::Test {
 protected:
  Backlog() {
    // The data root lies where the Unix shell that plants the backlog reaches it too.
    std::random_device rd;
    FUnixDir = "/tmp/velkarn_backlog_" + std::to_string(rd()) + "_" +
               std::to_string(TClock::now().time_since_epoch().count() % 1000000007);
    fs::create_directories(LocalPathOfUnix(FUnixDir));
    DataRoot = LocalPathOfUnix(FUnixDir + "/Data");
  }
  ~Backlog() override {
    std::error_code ec;
    fs::remove_all(LocalPathOfUnix(FUnixDir), ec);  // best effort
  }

  void WriteIni() {
    Program.WriteIni({{"Agent.AgentId", "7"},
                      {"Agent.Channels", std::to_string(kChannels)},
                      {"Agent.HitsPerSecPerChannel", "15"},
                      {"Agent.SamplesPerHit", "1024"},
                      {"Agent.DataRoot", DataRoot},
                      {"Network.UdpHost", "127.0.0.1"},
                      {"Network.UdpPort", std::to_string(Udp.Port())},
                      {"Network.PingIntervalSec", "1"},
                      {"Simulation.FailAfterSec", "1000"}},
                     {});
  }

  // kHoursPerChannel hour folders of kFilesPerHour hit-file-sized files for each channel,
  // on a day long past; then sync, since files still in the cache delete much faster
  // than files on the disk.
  void PlantBacklog() {
    const std::string first = std::string("Ch0001/") + kOldDay + "/00";
    std::string script = "set -e\ncd " + ShellQuote(FUnixDir) + "\nmkdir -p Data/" + first + "\ncd Data\n" +
                         "i=0\nwhile [ $i -lt " + std::to_string(kFilesPerHour) + " ]; do\n" +
                         "  printf '%2136s' '' > " + first + "/$i.aeh\n  i=$((i+1))\ndone\n";
    for (int ch = 1; ch <= kChannels; ++ch) {
      const std::string day = OldDayFolder(ch);
      script += "mkdir -p " + day + "\n";
      for (int h = 0; h < kHoursPerChannel; ++h) {
        const std::string hour = day + "/" + (h < 10 ? "0" : "") + std::to_string(h);
        if (hour != first) script += "cp -r " + first + " " + hour + "\n";
      }
    }
    script += "sync\n";
    ASSERT_EQ(RunUnixScript(FUnixDir + "/plant.sh", script, std::chrono::seconds(120)), 0);
  }

  static std::string OldDayFolder(int ch) { return "Ch000" + std::to_string(ch) + "/" + kOldDay; }
  // Whether any of the old day folders is still there.
  bool BacklogLeft() const {
    for (int ch = 1; ch <= kChannels; ++ch)
      if (fs::exists(fs::path(DataRoot) / OldDayFolder(ch))) return true;
    return false;
  }
  std::size_t BacklogFiles() const {
    std::size_t n = 0;
    std::error_code ec;
    for (int ch = 1; ch <= kChannels; ++ch)
      for (fs::recursive_directory_iterator it(fs::path(DataRoot) / OldDayFolder(ch), ec), end;
           !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
  }

  // Runs the program for seconds, collecting its records and noting when its lines come.
  TTimedRun RunTimed(int seconds) {
    TTimedRun r;
    TTestProcess p(Program.Options({std::to_string(seconds)}));
    const auto deadline = TClock::now() + std::chrono::seconds(seconds + 60);
    std::vector<std::uint8_t> d;
    while (!r.Code && TClock::now() < deadline) {
      while (Udp.Receive(d, 5)) Decode(d, r.Got);
      if (r.BannerFileTime == 0 || !r.StoppingSeen) {
        const std::string out = Program.Output();
        if (r.BannerFileTime == 0 && out.find("Ctrl+C to stop.") != std::string::npos)
          r.BannerFileTime = NowFileTime();
        if (!r.StoppingSeen && out.find("Stopping...") != std::string::npos) {
          r.StoppingSeen = TClock::now();
          r.StoppingFileTime = NowFileTime();
        }
      }
      r.Code = p.Wait(0);
    }
    r.Ended = TClock::now();
    while (Udp.Receive(d, 200)) Decode(d, r.Got);
    return r;
  }

  // Hits from the start on, each at its moment, and a prompt end.
  void ExpectNothingHeld(const TTimedRun& r) {
    ASSERT_EQ(r.Code, 0) << Program.Output();
    ASSERT_NE(r.BannerFileTime, 0);
    ASSERT_TRUE(r.StoppingSeen.has_value());
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Ended - *r.StoppingSeen).count();
    std::cout << r.Got.Hits.size() << " hits, stop " << stopMs << " ms";
    EXPECT_LE(stopMs, 1000) << "the stop ends promptly";
    EXPECT_TRUE(r.Got.Bad.empty()) << r.Got.Bad.front();
    ASSERT_FALSE(r.Got.Hits.empty()) << "\n";
    std::vector<std::int64_t> times;
    for (const TAEHitRecord& h : r.Got.Hits) {
      const std::int64_t t = h.FileTime;  // a packed record: no reference to its fields
      times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    const auto ms = [](std::int64_t ticks) { return ticks / kTicksPerMs; };
    std::int64_t longestGap = 0;
    for (std::size_t i = 1; i < times.size(); ++i) longestGap = std::max(longestGap, times[i] - times[i - 1]);
    std::cout << ", first hit " << ms(times.front() - r.BannerFileTime) << " ms after the start, longest gap "
              << ms(longestGap) << " ms, last hit " << ms(r.StoppingFileTime - times.back()) << " ms before the stop\n";
    EXPECT_LE(ms(times.front() - r.BannerFileTime), 2000) << "the first hit comes at once";
    // 45 hits/s in all: a gap of a second by chance is out of the question.
    EXPECT_LE(ms(longestGap), 1000) << "no pause in the hits";
    EXPECT_LE(ms(r.StoppingFileTime - times.back()), 1000) << "hits go on up to the stop";
  }

  TAETempDir Temp;
  TTestUdpReceiver Udp;
  TVelkarnCopy Program{Temp};
  std::string FUnixDir;
  std::string DataRoot;
};

TEST_F(Backlog, OldFilesGoBesideAcquisitionAndAStopLeavesTheRestForTheNextStart) {
  WriteIni();
  PlantBacklog();
  ASSERT_EQ(BacklogFiles(), static_cast<std::size_t>(kChannels * kHoursPerChannel * kFilesPerHour));
  // An hour folder of two hours ago is kept (24 h by default).
  const std::string young = HitFileName(DataRoot, 2, NowFileTime() - 2 * 3600 * kTicksPerSecond, 1);
  ForceDirectories(ExtractFilePath(young));
  WriteWholeFile(young, "young");

  const TTimedRun first = RunTimed(1);
  ExpectNothingHeld(first);
  if (HasFatalFailure()) return;
  std::cout << BacklogFiles() << " old files left after the first run\n";

  // Each start takes up what the previous stop left; none holds the hits or its stop.
  // A bound for a deletion that stalls; under Wine with a busy disk it takes 90 s.
  const auto deadline = TClock::now() + std::chrono::seconds(180);
  int runs = 1;
  while (BacklogLeft() && TClock::now() < deadline) {
    ExpectNothingHeld(RunTimed(5));
    if (HasFatalFailure()) return;
    ++runs;
  }
  std::cout << "backlog deleted in " << runs << " runs\n";
  EXPECT_FALSE(BacklogLeft()) << BacklogFiles() << " old files left";
  EXPECT_TRUE(fs::exists(young));
  for (int ch = 1; ch <= kChannels; ++ch) EXPECT_TRUE(fs::exists(fs::path(DataRoot) / ("Ch000" + std::to_string(ch))));
}

}  // namespace
