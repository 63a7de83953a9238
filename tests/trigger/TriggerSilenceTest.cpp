// A capture device that goes quiet without an error (the test device's first open
// freezes 2 s after its start, and its close then hangs for 4 s): the agent counts and
// reports the silence within a few seconds, sends pings of status 2 and shows the card
// as failed until samples come again, is not held by the hung close, reopens the card
// once that close has ended, and captures hits again. Linux (ALSA) and Wine (waveIn).
#include <chrono>
#include <regex>

#include "AEConsole.h"
#include "VelkarnStatus.h"
#include "audio/AETestCapture.h"
#include "VelkarnTriggerKit.h"

using namespace std::chrono_literals;

namespace {

// This test's environment: VELKARN_AUDIO_STALL_MS, VELKARN_AUDIO_CLOSE_HANG_MS.
constexpr std::int64_t kStallMs = 2000, kCloseHangMs = 4000;
constexpr std::int32_t kRate = 16000, kP = 64, kL = 512;
// What the agent's input (1024-sample buffers) hands over before the stall: whole
// buffers only.
constexpr std::size_t kBeforeStall = kRate * kStallMs / 1000 / 1024 * 1024;

TEST(AudioSilence, IsReportedShownAsAFaultAndEndedByAReopen) {
  TAETempDir temp;
  TTestUdpReceiver udp;
  // Two clicks a second, 4 s long: the first run stops after four of them.
  std::vector<std::int16_t> file = QuietStream(4 * kRate, 33, 5);
  for (std::size_t at = kRate / 4; at < file.size(); at += kRate / 2) AddClick(file, at, 5000, 100);
  ResetCaptureOpens(temp);
  ServeCaptureFile(temp, file);
  TIniValues ini = AudioIni(temp, udp.Port(), kRate, kP, kL, 0);
  ini["Network.PingIntervalSec"] = "1";
  auto agent = MakeAgent(temp, ini);
  TVelkarnAudioProbe probe(*agent);
  RedirectConsoleToFile(temp.Str("console.txt"));
  probe.PrepareAudio();
  ASSERT_TRUE(agent->AudioOk());

  // Passes every few ms on the real clock, as the generator loop makes them. For each
  // ping, what the card's state was when it went out (pings follow the poll in a pass).
  const auto began = std::chrono::steady_clock::now();
  const auto sinceMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  };
  std::vector<bool> okAtPing;
  std::int64_t failedAt = -1, reopenedAt = -1, backAt = -1;  // loop times
  bool okAfterReopenPass = true, faultShown = false, okShownAgain = false;
  std::int64_t longestPassMs = 0;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // the device is paced by its own clock
    const std::int64_t now = sinceMs();
    const std::int64_t pings = agent->Stats().PingsSent;
    const bool wasOpen = reopenedAt >= 0;
    ASSERT_TRUE(probe.Pass(now));
    longestPassMs = std::max(longestPassMs, sinceMs() - now);
    const bool ok = agent->AudioOk();
    if (agent->Stats().PingsSent > pings) okAtPing.push_back(ok);
    if (failedAt < 0 && agent->Stats().AudioErrors == 1) {
      failedAt = now;
      faultShown = StatusTextOf(*agent).ends_with(", microphone FAULT");
    }
    if (failedAt >= 0 && reopenedAt < 0 && probe.InputOpen()) {
      reopenedAt = now;
      okAfterReopenPass = ok;
    }
    if (wasOpen && backAt < 0 && ok) {
      backAt = now;
      okShownAgain = StatusTextOf(*agent).ends_with(", microphone OK");
    }
    // Done once hits have come again and a ping has gone out since.
    if (backAt >= 0 && probe.Seq() >= 6 && okAtPing.size() >= 2 && okAtPing.back() &&
        now - backAt > 1000)
      break;
  }
  ASSERT_GE(failedAt, 0) << "the silence was never noticed";
  ASSERT_GE(reopenedAt, 0) << "the card was never opened again";
  ASSERT_GE(backAt, 0) << "samples never came again";

  // Noticed 3 s after the last buffer, which came at most one buffer before the stall.
  EXPECT_GE(failedAt, kStallMs - 100 + 3000);
  EXPECT_LE(failedAt, kStallMs + 3000 + 2000) << "noticed late";
  EXPECT_EQ(agent->Stats().AudioErrors, 1);
  EXPECT_EQ(agent->Stats().LoopErrors, 0);
  EXPECT_TRUE(faultShown) << "the tray shows the card as failed";
  // The close hung for 4 s: no pass waited for it longer than its bound, and the card
  // was left alone until it had ended (the retry 3 s after the failure came too soon).
  EXPECT_LT(longestPassMs, 1500);
  EXPECT_GE(reopenedAt, failedAt + kCloseHangMs);
  EXPECT_LE(reopenedAt, failedAt + kCloseHangMs + 3000 + 1000);
  EXPECT_FALSE(okAfterReopenPass) << "reopened, but no sample has come yet";
  EXPECT_TRUE(okShownAgain);
  EXPECT_EQ(CaptureOpens(), 2);

  const std::vector<std::string> lines = ConsoleLines(ReadFileBytes(temp.Path() / "console.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d.\d\d.\d\d  Audio input: no samples for 3000 ms - retrying every 3 s)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d.\d\d.\d\d  audio input reopened)"))) << lines[1];

  // Pings: status 2 exactly while the card counted as failed, a run of them from the
  // silence's discovery to the samples' return, and none before or after.
  const TDatagrams got = DrainDatagrams(udp);
  EXPECT_TRUE(got.Bad.empty());
  ASSERT_EQ(got.Pings.size(), okAtPing.size());
  std::string statuses;
  for (std::size_t i = 0; i < got.Pings.size(); ++i) {
    statuses += static_cast<char>('0' + got.Pings[i].Status);
    EXPECT_EQ(got.Pings[i].Status == 2, !okAtPing[i]) << "ping " << i;
  }
  EXPECT_TRUE(std::regex_match(statuses, std::regex("[01]{5,}2{5,}[01]+"))) << statuses;

  // The hits: the file up to the stall, then the file again from its start; the
  // sample index runs on across the reopen.
  std::vector<std::int16_t> stream(file.begin(), file.begin() + kBeforeStall);
  stream.insert(stream.end(), file.begin(), file.end());
  std::vector<TReferenceTrigger::TWindow> want = TReferenceTrigger{kP, kL, 33, 0}.Run(stream);
  ASSERT_GE(got.Hits.size(), 6u);
  ASSERT_LE(got.Hits.size(), want.size());
  want.resize(got.Hits.size());
  ASSERT_EQ(want[4].TriggerIdx, static_cast<std::int64_t>(kBeforeStall + kRate / 4)) << "four hits before the stall";
  ExpectHits(got.Hits, want, temp.Str("Data"), 1, kRate);
}

}  // namespace
