// A capture device whose stream freezes without an error (the test device's stall:
// its first open serves nothing more 1 s after its start, and stays "running"): the
// input notices by the time alone, on Linux (ALSA) and under Wine (waveIn).
#include <gtest/gtest.h>

#include <algorithm>

#include "AEAudioIn.h"
#include "AETestCapture.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kStall = 1000ms;  // VELKARN_AUDIO_STALL_MS of this test's environment

struct TSilenceCase {
  std::uint32_t Rate;
  std::int32_t BufferSamples;
  std::int32_t BufferCount;
  std::chrono::milliseconds Limit;
};

void PrintTo(const TSilenceCase& c, std::ostream* os) {
  *os << c.Rate << " Hz, " << c.BufferCount << " x " << c.BufferSamples;
}

class AudioInSilence : public testing::TestWithParam<TSilenceCase> {};

// The samples before the stall come through; then Poll raises once no buffer has come
// for the limit (counted from the last buffer, or from the start when none came), not
// before and not long after. A new input on the same device records again.
TEST_P(AudioInSilence, AFrozenStreamRaisesOnceItsLimitHasPassed) {
  const TSilenceCase& c = GetParam();
  ASSERT_EQ(TAEAudioIn::SilenceLimit(c.Rate, c.BufferSamples), c.Limit);
  TAETempDir dir;
  ResetCaptureOpens(dir);
  const std::vector<std::int16_t> file = NoiseSamples(4 * c.Rate, c.Rate);
  ServeCaptureFile(dir, file);

  std::vector<std::int16_t> got;
  auto lastBuffer = std::chrono::steady_clock::time_point{};
  const TAESampleProc keep = [&](const std::int16_t* s, std::int32_t n) {
    got.insert(got.end(), s, s + n);
    lastBuffer = std::chrono::steady_clock::now();
  };
  std::string error;
  auto raisedAt = std::chrono::steady_clock::time_point{};
  const auto started = std::chrono::steady_clock::now();
  {
    TAEAudioIn in(-1, c.Rate, c.BufferSamples, c.BufferCount);
    in.Start();
    lastBuffer = std::chrono::steady_clock::now();
    const auto deadline = started + kStall + c.Limit + 5s;
    while (error.empty() && std::chrono::steady_clock::now() < deadline) {
      try {
        in.Poll(keep);
      } catch (const EAEAudioSilence& e) {
        raisedAt = std::chrono::steady_clock::now();
        error = e.what();
      }
      std::this_thread::sleep_for(5ms);  // the device is paced by its own clock
    }
  }
  ASSERT_EQ(error, "Audio input: no samples for " + std::to_string(c.Limit.count()) + " ms");
  EXPECT_GE(raisedAt - lastBuffer, c.Limit) << "raised before the limit";
  EXPECT_LE(raisedAt - started, kStall + c.Limit + 1500ms) << "noticed late";

  // Whole buffers up to the stall, unchanged.
  const std::size_t stallFrames = c.Rate * kStall.count() / 1000;
  ASSERT_EQ(got.size(), stallFrames / static_cast<std::size_t>(c.BufferSamples) * static_cast<std::size_t>(c.BufferSamples));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin()));

  // Only the first open stalls: the device itself is fine again.
  TAEAudioIn in(-1, c.Rate, c.BufferSamples, c.BufferCount);
  in.Start();
  const std::vector<std::int16_t> again =
      Concat(PollUntil(in, 10s, [](const auto& buffers) { return buffers.size() >= 2; }));
  ASSERT_GE(again.size(), 2u * static_cast<std::size_t>(c.BufferSamples));
  EXPECT_TRUE(std::equal(again.begin(), again.end(), file.begin()));
  EXPECT_EQ(CaptureOpens(), 2);
}

INSTANTIATE_TEST_SUITE_P(Limits, AudioInSilence,
                         testing::Values(TSilenceCase{8000, 256, 16, 3000ms},     // 4 buffers are 128 ms: 3 s
                                         TSilenceCase{4000, 4096, 4, 4096ms}),  // 4 buffers are 4.096 s; none comes
                         [](const auto& info) {
                           return std::to_string(info.param.Rate) + "Hz_" + std::to_string(info.param.BufferSamples);
                         });

// An input that is stopped is not silent: nothing is expected of it.
TEST(AudioInSilence, AStoppedInputIsNotSilent) {
  TAETempDir dir;
  ResetCaptureOpens(dir);
  ServeCaptureFile(dir, NoiseSamples(8000, 5));
  TAEAudioIn in(-1, 8000, 256, 16);
  in.Start();
  in.Stop();
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_NO_THROW(in.Poll([](const std::int16_t*, std::int32_t) {}));
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
