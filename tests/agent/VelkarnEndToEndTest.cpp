// The real executable, copied into a temp folder with its INI: what it prints, sends and
// writes, how it ends, and how it refuses a second copy or a broken configuration.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "AETestTcpClient.h"
#include "AEWaveServer.h"
#include "VelkarnProgramKit.h"
#include "VelkarnTestKit.h"

namespace fs = std::filesystem;

namespace {

// Splits at each LF and drops one CR right before it; allCrLf ends false if any line lacks its CR
// or the text does not end in LF. Example: "a\r\nb\n" gives {"a", "b"} with allCrLf false, "a\r\n"
// gives {"a"} with true, and empty text gives no lines and true.
std::vector<std::string> SplitCrLf(const std::string& text, bool& allCrLf) {
  std::vector<std::string> lines;
  allCrLf = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      allCrLf = false;
      lines.push_back(text.substr(pos));
      break;
    }
    // The lf == pos test comes first so that a bare LF at index 0 never reads text[-1].
    if (lf == pos || text[lf - 1] != '\r') allCrLf = false;
    // One is taken off the length only when a CR sits inside this line just before the LF, so
    // "\r\n" alone yields an empty line.
    lines.push_back(text.substr(pos, lf - pos - (lf > pos && text[lf - 1] == '\r' ? 1 : 0)));
    pos = lf + 1;
  }
  return lines;
}

// Matches whole lines exactly, not substrings.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Checks the "Tray:" line at index 4 and removes the line of a tray that could not be
// created, which may follow it only where the program tried a tray: an interactive
// session with the console hidden or --tray (a Windows session without a display).
void DropTrayFailure(std::vector<std::string>& lines) {
  // These ASSERTs return only from this helper; the calling test goes on with the lines unchanged,
  // so later index checks may fail as well.
  ASSERT_GE(lines.size(), 5u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, std::regex("Tray: user session (True|False), console visible "
                                                       "(True|False), --tray (True|False)")))
      << lines[4];
  // A tray is tried only when the session is a user's and either the console is hidden or --tray
  // is True. Example: "Tray: user session True, console visible True, --tray False" gives tried
  // false, so a failure line after it fails the expectation below.
  const bool tried = m[1] == "True" && (m[2] == "False" || m[3] == "True");
  const bool failed =
      lines.size() > 5 && std::regex_match(lines[5], std::regex(R"(Tray icon could not be created \(error \d+\))"));
  // Dropping the line keeps every later index the same whether or not the tray failed, which the
  // fixed positions in the tests rely on.
  if (failed) lines.erase(lines.begin() + 5);
  EXPECT_TRUE(tried || !failed) << "a tray line without a tray: " << lines[4];
}

}  // namespace

// Members initialize in declaration order: Temp exists before Program takes it, and Program exists
// before Ini is read from it, so reordering these fields would break construction.
class EndToEnd : public testing::Test {
 protected:
  // Each test starts from these values plus the entries of over; the UDP and wave-server ports
  // point at this fixture's own receiver and chosen port.
  void WriteIni(const TIniValues& over) {
    Program.WriteIni({{"Agent.AgentId", "42"},
                      {"Agent.Channels", "3"},
                      {"Agent.HitsPerSecPerChannel", "15"},
                      {"Agent.SamplesPerHit", "1024"},
                      {"Agent.DataRoot", Temp.Str("Data")},
                      {"Network.UdpHost", "127.0.0.1"},
                      {"Network.UdpPort", std::to_string(Udp.Port())},
                      {"Network.WaveServerPort", std::to_string(WavePort)},
                      {"Network.PingIntervalSec", "1"},
                      {"Parametric.IntervalMs", "250"},
                      {"Simulation.FailAfterSec", "1000"}},
                     over);
  }
  TTestProcess::TOptions Options(std::vector<std::string> args, const std::string& out = "out.txt") {
    return Program.Options(std::move(args), out);
  }
  // Runs to the end, collecting datagrams meanwhile; returns the exit code.
  std::optional<int> RunCollecting(const TTestProcess::TOptions& o, TDatagrams& got, int timeoutMs = 60000) {
    // Bursts of 50 ms receives alternate with Wait(0), so the socket is drained while the node
    // runs; after it ends, receiving continues until 200 ms pass without a datagram to catch the
    // last records. If the deadline passes first, code stays empty.
    TTestProcess p(o);
    std::vector<std::uint8_t> d;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
      while (Udp.Receive(d, 50)) Decode(d, got);
      code = p.Wait(0);
    }
    while (Udp.Receive(d, 200)) Decode(d, got);
    return code;
  }
  std::vector<std::string> Output(const std::string& name = "out.txt") {
    bool crlf = false;
    auto lines = SplitCrLf(Program.Output(name), crlf);
    // Every call also checks that all lines end in CR LF.
    EXPECT_TRUE(crlf) << "every line ends in CR LF";
    return lines;
  }
  // Waits until the output holds the line (the program is up), at most timeoutMs.
  bool WaitForLine(const std::string& line, int timeoutMs, const std::string& name = "out.txt") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> d;
    TDatagrams ignored;
    while (std::chrono::steady_clock::now() < deadline) {
      bool crlf = false;
      // No CR LF check here: output read while the program runs may end in a partial line.
      if (Contains(SplitCrLf(Program.Output(name), crlf), line)) return true;
      Udp.Receive(d, 50);  // paces the poll and keeps the socket drained
    }
    return false;
  }

  TAETempDir Temp;
  TTestUdpReceiver Udp;
  std::uint16_t WavePort = FreeLoopbackTcpPort();
  TVelkarnCopy Program{Temp};
  std::string Ini = Program.Ini();
};

// The argument 6 is the run time in seconds, which sets the ping and parameter counts checked
// below.
TEST_F(EndToEnd, ASimulationRunSendsWritesReportsAndEndsWithZero) {
  WriteIni({});
  TDatagrams got;
  ASSERT_EQ(RunCollecting(Options({"6"}), got), 0);
  auto lines = Output();
  DropTrayFailure(lines);
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Velkarn 42: 3 channels, 15.0 hits/s/ch, 1024 samples at 2.0 MS/s");
  EXPECT_EQ(lines[1], "Waveforms -> " + Temp.Str("Data") + " (kept 24 h)");
  EXPECT_EQ(lines[2], "UDP hits  -> 127.0.0.1:" + std::to_string(Udp.Port()) + "    wave server on TCP " +
                          std::to_string(WavePort));
  EXPECT_EQ(lines[3], "Ctrl+C to stop.");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("Tray: user session (True|False), console visible "
                                                    "(True|False), --tray False")))
      << lines[4];
  // Captures hits, sent, ping, param and files in that order; every error counter must read 0.
  const std::regex status(
      R"(\d\d:\d\d:\d\d  hits (\d+) \(\+\d+/s\)  sent (\d+) ping (\d+) param (\d+) err 0  files (\d+) \(\d+\.\d MB\) err 0  wave req 0  loop err 0  audio err 0)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[5], m, status)) << lines[5];
  // The snapshot is copied without a lock while the generator thread runs: the hit in
  // flight may already count as written and sent but not yet as a hit.
  const long long hits = std::stoll(m[1]);
  // Sent and written may each exceed hits by at most one, the hit in flight.
  EXPECT_GE(std::stoll(m[2]), hits) << "every hit sent";
  EXPECT_LE(std::stoll(m[2]), hits + 1) << lines[5];
  EXPECT_GE(std::stoll(m[5]), hits) << "every hit written";
  EXPECT_LE(std::stoll(m[5]), hits + 1) << lines[5];
  EXPECT_EQ(lines[6], "Stopping...");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Classifier vs. simulator truth (rows = true class):");
  EXPECT_EQ(lines[9], "                noise      crack       leak    unknown");
  // Each row is a 10-character name and four 11-character columns, so 10 + 4 × 11 = 54 characters;
  // all 16 cells add up to the report's total.
  const char* names[] = {"     noise", "     crack", "      leak", "   unknown"};
  std::int64_t total = 0;
  for (int j = 0; j < 4; ++j) {
    ASSERT_EQ(lines[10 + j].substr(0, 10), names[j]);
    ASSERT_EQ(lines[10 + j].size(), 54u);
    // Column i starts at 10 + 11 × i: 10, 21, 32 and 43.
    for (int i = 0; i < 4; ++i) total += std::stoll(lines[10 + j].substr(10 + 11 * i, 11));
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_TRUE(std::regex_match(lines[14], std::regex(R"(Accuracy: \d+\.\d% of \d+ hits)"))) << lines[14];
  // The accuracy line must name the same total as the cells.
  EXPECT_NE(lines[14].find(" of " + std::to_string(total) + " hits"), std::string::npos);

  EXPECT_TRUE(got.Bad.empty()) << got.Bad.front();
  // The report's total must equal the hit datagrams received, so no hit was lost on the loopback.
  EXPECT_EQ(static_cast<std::int64_t>(got.Hits.size()), total) << "the report counts every hit sent";
  EXPECT_GT(got.Hits.size(), 100u);
  std::map<int, std::uint32_t> nextSeq;
  for (const TAEHitRecord& h : got.Hits) {
    ASSERT_EQ(h.AgentId, 42);
    ASSERT_TRUE(h.Channel >= 1 && h.Channel <= 3) << h.Channel;
    // Per channel, sequence numbers start at 1 and rise by one in arrival order, with no gap.
    auto& next = nextSeq.try_emplace(h.Channel, 1).first->second;
    ASSERT_EQ(h.Seq, next++) << "channel " << h.Channel;
    // Each received record names a file on disk; that file holds a 4-byte tag, then the record's
    // first 76 bytes, and its length grows by two bytes per sample.
    const std::string file = ReadFileBytes(HitFileName(Temp.Str("Data"), h.Channel, h.FileTime, h.Seq));
    ASSERT_EQ(file.size(), 88u + 2 * h.SampleCount);
    ASSERT_EQ(h.SampleCount, 1024u);
    ASSERT_EQ(file.substr(0, 4), "AEW1");
    ASSERT_EQ(file.substr(4, 76), std::string(reinterpret_cast<const char*>(&h), 76));
  }
  // All three channels sent hits.
  EXPECT_EQ(nextSeq.size(), 3u);
  // Pings every second per channel from the first pass; parameters every 250 ms.
  std::map<int, std::vector<TAEPingRecord>> pings;
  for (const auto& p : got.Pings) pings[p.Channel].push_back(p);
  ASSERT_EQ(pings.size(), 3u);
  for (const auto& [ch, list] : pings) {
    // A 6 s run with a 1 s interval allows 5 to 8 pings per channel.
    ASSERT_GE(list.size(), 5u);
    ASSERT_LE(list.size(), 8u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Seq, i + 1);
      EXPECT_EQ(list[i].AgentId, 42);
      if (i == 0) continue;
      // FileTime differences divided by 10000 are compared as milliseconds; a 2500 ms bound allows
      // one late round.
      const std::int64_t gapMs = (list[i].FileTime - list[i - 1].FileTime) / 10000;
      EXPECT_LE(gapMs, 2500) << "channel " << ch;  // no ping round skipped
    }
    // Time stamps are read after the pass's hits, so single gaps may shrink a little;
    // on average the interval is kept.
    const std::int64_t meanMs = (list.back().FileTime - list.front().FileTime) / 10000 /
                                static_cast<std::int64_t>(list.size() - 1);
    EXPECT_GE(meanMs, 990) << "channel " << ch;
  }
  std::map<int, std::vector<TAEParamRecord>> params;
  for (const auto& p : got.Params) params[p.ParamId].push_back(p);
  // Two parameter ids; at 250 ms over 6 s about 24 records each are due, so 18 leaves room.
  ASSERT_EQ(params.size(), 2u);
  for (const auto& [id, list] : params) {
    ASSERT_GE(list.size(), 18u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Seq, i + 1);
      EXPECT_EQ(list[i].Kind, id);
    }
    const std::int64_t meanMs = (list.back().FileTime - list.front().FileTime) / 10000 /
                                static_cast<std::int64_t>(list.size() - 1);
    // The bound of 245 ms sits 5 ms under the configured interval.
    EXPECT_GE(meanMs, 245) << "parameter " << id;
  }
  EXPECT_NEAR(params[1].front().Value, 40.0, 0.5) << "the run starts at the base pressure";
}

TEST_F(EndToEnd, AnIpv4MappedUdpHostSendsEveryRecordToTheIpv4Collector) {
  // Written as IPv6, the address is IPv4's: Windows' IPv6-only sockets failed every send.
  WriteIni({{"Network.UdpHost", "::ffff:127.0.0.1"}});
  TDatagrams got;
  ASSERT_EQ(RunCollecting(Options({"2"}), got), 0);
  EXPECT_TRUE(got.Bad.empty());
  ASSERT_FALSE(got.Hits.empty()) << Program.Output();
  // Time 0 counts every hit file in the folder, so each hit written must also have been received.
  EXPECT_EQ(got.Hits.size(), HitsWrittenSince(Temp.Str("Data"), 0).size()) << "every hit made was sent";
  EXPECT_FALSE(got.Pings.empty());
  EXPECT_FALSE(got.Params.empty());
}

TEST_F(EndToEnd, ACollectorFetchesHitFilesFromTheRunningNodesWaveServer) {
  // 20 hits/s over a 12 s run give enough hits to request files while the node still runs.
  WriteIni({{"Agent.HitsPerSecPerChannel", "20"}});
  TTestProcess node(Options({"12"}));
  // The first hit records that arrive name the files to fetch.
  TDatagrams got;
  std::vector<std::uint8_t> d;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first three hit records give agent, channel, sequence and time, which the requests below
  // echo.
  while (got.Hits.size() < 3 && std::chrono::steady_clock::now() < deadline)
    if (Udp.Receive(d, 100)) Decode(d, got);
  ASSERT_GE(got.Hits.size(), 3u);

  TAETestTcpClient collector("127.0.0.1", WavePort);
  for (std::size_t i = 0; i < 3; ++i) {  // one request after another on one connection
    const TAEHitRecord& h = got.Hits[i];
    TAEWaveRequest rq{kWaveRequestMagic, h.AgentId, h.Channel, h.Seq, {9, 9, 9, 9}, h.FileTime};
    collector.Send(std::string_view(reinterpret_cast<const char*>(&rq), sizeof rq));
    const std::string head = collector.Receive(sizeof(TAEWaveReply));
    ASSERT_EQ(head.size(), sizeof(TAEWaveReply));
    TAEWaveReply reply{};
    std::memcpy(&reply, head.data(), sizeof reply);
    // The reply header comes first; its Length must equal the file's size, then exactly that many
    // bytes follow and must match the file byte for byte.
    EXPECT_EQ(reply.Magic, kWaveReplyMagic);
    ASSERT_EQ(reply.Status, wsFound) << "hit " << i;
    const std::string file = ReadFileBytes(HitFileName(Temp.Str("Data"), h.Channel, h.FileTime, h.Seq));
    ASSERT_EQ(reply.Length, static_cast<std::int32_t>(file.size()));
    EXPECT_EQ(collector.Receive(file.size()), file);
  }
  // Another agent's id is refused and the connection closed.
  const TAEHitRecord& h = got.Hits[0];
  // The agent id plus one, with every other field from a hit this node really made.
  TAEWaveRequest other{kWaveRequestMagic, static_cast<std::uint16_t>(h.AgentId + 1), h.Channel, h.Seq, {}, h.FileTime};
  collector.Send(std::string_view(reinterpret_cast<const char*>(&other), sizeof other));
  const std::string head = collector.Receive(sizeof(TAEWaveReply));
  ASSERT_EQ(head.size(), sizeof(TAEWaveReply));
  TAEWaveReply reply{};
  std::memcpy(&reply, head.data(), sizeof reply);
  EXPECT_EQ(reply.Status, wsBadRequest);
  // After the refusal the server closes the connection, so the read sees its end.
  EXPECT_TRUE(collector.WaitForEnd());

  // An idle collector connection must not hold up the end of the run.
  TAETestTcpClient idle("127.0.0.1", WavePort);
  // The idle connection is still open here; the node must still end with 0 within 60 s.
  EXPECT_EQ(node.Wait(60000), 0);
  const auto lines = Output();
  const std::regex status(R"(\d\d:\d\d:\d\d  hits .*  wave req (\d+) .*)");
  std::smatch m;
  bool sawRequests = false;
  // Four is three served requests plus the refused one; a single status line reaching it is
  // enough.
  for (const std::string& line : lines)
    if (std::regex_match(line, m, status) && std::stoi(m[1]) >= 4) sawRequests = true;
  EXPECT_TRUE(sawRequests) << "the status line counts the requests";
}

TEST_F(EndToEnd, AWaveServerPortInUseEndsTheStartWithOne) {
  // Another server already listens on every address of the port.
  TAESettings settings;
  std::atomic<std::int64_t> requests{0}, served{0};
  // This server, in the test's own process, holds the port before the node starts, so the node's
  // start fails.
  TAEWaveServer taken(settings, requests, served);
  taken.Activate(WavePort);
  WriteIni({});
  TDatagrams got;
  EXPECT_EQ(RunCollecting(Options({"5"}), got), 1);
  const auto lines = Output();
  ASSERT_FALSE(lines.empty());
  // The last line names the port, and no "Stopping..." appears because no run began.
  EXPECT_NE(lines.back().find(std::to_string(WavePort)), std::string::npos) << lines.back();
  EXPECT_FALSE(Contains(lines, "Stopping..."));
}

TEST_F(EndToEnd, ASecondCopyEndsWithTwoAndItsLine) {
  WriteIni({{"Agent.HitsPerSecPerChannel", "1"}});
  TTestProcess first(Options({"30"}, "first.txt"));
  // "Ctrl+C to stop." shows the first copy is up before the second starts.
  ASSERT_TRUE(WaitForLine("Ctrl+C to stop.", 30000, "first.txt"));
  TTestProcess second(Options({"5"}, "second.txt"));
  EXPECT_EQ(second.Wait(30000), 2);
  EXPECT_EQ(Output("second.txt"),
            std::vector<std::string>{"KIVU Velkarn is already running on this computer; this copy exits."});
}

TEST_F(EndToEnd, AMissingIniIsWrittenAndANegativeRunTimeStopsAtOnce) {
  TDatagrams got;
  // No INI is written here, so the program must write its own defaults.
  ASSERT_FALSE(fs::exists(Ini));
  ASSERT_EQ(RunCollecting(Options({"-1"}), got), 0);
  const std::string ini = ReadFileBytes(Ini);
  for (const char* key : {"[Agent]", "AgentId=1", "Channels=16", "[Network]", "UdpPort=47100", "[Simulation]",
                          "[Parametric]", "[Sensor]", "[Mqtt]"})
    EXPECT_NE(ini.find(key), std::string::npos) << key;
  EXPECT_EQ(ini.find("Source="), std::string::npos);
  auto lines = Output();
  DropTrayFailure(lines);
  ASSERT_GE(lines.size(), 13u);
  // With a run time of -1 no status line is printed, so everything moves up one: "Stopping..." at
  // 5, the report header at 7 and the unknown row at 12.
  EXPECT_EQ(lines[5], "Stopping...");
  EXPECT_EQ(lines[7], "Classifier vs. simulator truth (rows = true class):");
  EXPECT_EQ(lines[12].substr(0, 10), "   unknown");
}

TEST_F(EndToEnd, ABrokenConfigurationEndsWithOneAndTheErrorLine) {
  struct TCase {
    TIniValues Ini;
    std::string Line;
    bool Banner;
  };
  // Banner tells whether lines came before the error: the two conversion errors end the start
  // before the banner, the mqtt cases after it.
  const TCase cases[] = {
      {{{"Simulation.FailChannels", "1,q"}}, "EConvertError: 'q' is not a valid integer value", false},
      {{{"Agent.Channels", "-3"}}, "Exception: [Agent] Channels=-3 is negative; it must be 0 or more", false},
      {{{"Network.Transport", "mqtt"}, {"Mqtt.User", "agent5"}},
       "Exception: Transport=mqtt needs [Mqtt] User and Password", true},
      {{{"Network.Transport", "mqtt"}, {"Mqtt.Password", "p"}},
       "Exception: Transport=mqtt needs [Mqtt] User and Password", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    // Each case writes the INI from the base values and its own entries.
    WriteIni(c.Ini);
    TDatagrams got;
    EXPECT_EQ(RunCollecting(Options({"3"}), got), 1);
    const auto lines = Output();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.Line);
    EXPECT_EQ(lines.size() > 1, c.Banner);
    EXPECT_FALSE(Contains(lines, "Stopping..."));
    EXPECT_TRUE(got.Hits.empty());
  }
}

namespace {

// Going through u8string makes the bytes be read as UTF-8 rather than in the platform's narrow
// encoding; Utf8Text converts back the same way.
fs::path Utf8Path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8Text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The hit files under dataRoot whose record is stamped at or after from.
std::size_t HitFilesSince(const fs::path& dataRoot, std::int64_t from) {
  std::size_t n = 0;
  std::error_code ec;
  // With ec given, a missing dataRoot ends the loop at once and the count is 0 instead of an
  // exception.
  for (const auto& e : fs::recursive_directory_iterator(dataRoot, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".aeh") continue;
    const std::string bytes = ReadFileBytes(e.path());
    // The record is read from byte 4, after the tag; shorter files are skipped.
    if (bytes.size() < 4 + sizeof(TAEHitRecord)) continue;
    TAEHitRecord h;
    std::memcpy(&h, bytes.data() + 4, sizeof h);
    if (h.FileTime >= from) ++n;
  }
  return n;
}

}  // namespace

// A folder named with characters that the ANSI code page lacks: the INI that the first
// start writes names that folder exactly, so that the second start, reading it, writes
// every hit file again.
TEST(EndToEndFolderName, AFolderOutsideTheCodePageKeepsEveryHitFileAtEveryStart) {
  TAETempDir temp;
  const std::string name = "\xC5\x81\xC3\xB3\x64\xC5\xBA_\xE6\x95\xB0\xE6\x8D\xAE";  // Łódź_数据
  const fs::path folder = temp.Path() / Utf8Path(name);
  fs::create_directories(folder);
  // The executable and its INI sit inside the named folder, and the data root is under it too.
  const fs::path exe = folder / fs::path(VelkarnExePath()).filename();
  fs::copy_file(VelkarnExePath(), exe);
  const fs::path iniPath = fs::path(exe).replace_extension(".ini");
  const fs::path dataRoot = folder / "Data";
  TTestProcess::TOptions o;
  o.Exe = Utf8Text(exe);
  o.Args = {"3"};
  o.TempFolder = temp.Str();
  const std::regex accuracy(R"(Accuracy: .*% of (\d+) hits)");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    o.StdoutPath = temp.Str("out" + std::to_string(start) + ".txt");
    // Taken before each start so that the second start counts only its own hit files, not the
    // first start's.
    const std::int64_t from = NowFileTime();
    TTestProcess p(o);
    ASSERT_EQ(p.Wait(60000), 0);
    std::string ini = ReadFileBytes(iniPath);
    // DataRoot must be written as the folder's UTF-8 path, ending in CR LF.
    EXPECT_NE(ini.find("DataRoot=" + Utf8Text(dataRoot) + "\r\n"), std::string::npos) << ini;
    std::optional<long long> hits;
    for (const std::string& line : OutputLines(ReadFileBytes(o.StdoutPath))) {
      std::smatch m;
      // When several lines match, the last accuracy line wins.
      if (std::regex_match(line, m, accuracy)) hits = std::stoll(m[1]);
    }
    ASSERT_TRUE(hits.has_value()) << "the classifier report names the hits";
    EXPECT_GT(*hits, 0);
    EXPECT_EQ(static_cast<long long>(HitFilesSince(dataRoot, from)), *hits) << "every hit has its file";
    // The default wave-server port is the first start's only; the rest of the file stays
    // as the program wrote it, its encoding included.
    const std::string port = "WaveServerPort=47101\r\n";
    const std::size_t at = ini.find(port);
    // Only the default port value is replaced, with a free one, and every other byte is kept, so
    // the second start reads DataRoot exactly as the first start wrote it. If the default port is
    // absent, the file is left alone.
    if (start == 1 && at != std::string::npos) {
      ini.replace(at, port.size(), "WaveServerPort=" + std::to_string(FreeLoopbackTcpPort()) + "\r\n");
      WriteFileBytes(iniPath, ini);
    }
  }
}
