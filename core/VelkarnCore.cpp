// The agent's life: construction, start, stop, and the generator loop's timing.
#include "VelkarnCore.h"
#include "AEWaveServer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "AEAudioIn.h"
#include "AEConsole.h"
#include "AEErrors.h"
#include "AEFileSystem.h"
#include "AERandom.h"
#include "AERetention.h"
#include "AEUdp.h"
#include "VelkarnEvents.h"

// The thread starts inside the initializer list and calls Run at once, so the agent must be ready
// for the loop before a TAEGenThread is made.
TAEGenThread::TAEGenThread(TVelkarn& agent)
    : FAgent(agent), FThread([this](std::stop_token stop) { FAgent.Run(*this, stop); }) {}

// Blocks until Run has returned, so destroying the object is always a join.
TAEGenThread::~TAEGenThread() {
  Terminate();
  WaitFor();
}

// The flag is set under the lock before the notify, so a WaitMs that is just about to sleep sees
// it and returns instead of waiting out its time.
void TAEGenThread::Terminate() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
  FThread.request_stop();  // the loop's long bursts poll the token between hits
}

// Returns true when the full time passed and false once Terminate was called; once terminated, it
// returns false without waiting.
bool TAEGenThread::WaitMs(std::int64_t ms) {
  std::unique_lock lock(FLock);
  return !FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FTerminated; });
}

void TAEGenThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

// Per-channel tables get Channels + 1 slots so that channel numbers index them directly from 1,
// with slot 0 unused. Load raises on bad settings, and construction fails with it.
TVelkarn::TVelkarn(const std::string& iniPath) {
  FSettings.Load(iniPath);
  const auto slots = static_cast<std::size_t>(FSettings.Channels) + 1;
  FSeq.assign(slots, 0);
  FLastDir.assign(slots, std::string());
  FPingSeq.assign(slots, 0);
  FHitsSinceLast.assign(slots, 0);
  FFailed.assign(slots, false);
  FSamples.assign(static_cast<std::size_t>(FSettings.SamplesPerHit), 0);
  FUdp = MakeUdpSender({});
}

// The report captures the host and port by value because it runs on the sender's own lookup
// thread, apart from the agent.
std::unique_ptr<TAEUdpSender> TVelkarn::MakeUdpSender(TAEUdpSender::TResolver resolver,
                                                      std::chrono::milliseconds retry) const {
  const std::string where = FSettings.UdpHost + ":" + std::to_string(FSettings.UdpPort);
  // Told on the sender's lookup thread, only when the outcome changes.
  auto report = [where](bool resolved, const std::string& text) {
    if (resolved)
      ConsoleWriteLine(EventTime() + "  UDP: " + where + " resolved to " + text + ", records are sent again");
    else
      ConsoleWriteLine(EventTime() + "  UDP: " + text + " - records to " + where + " count as errors until it resolves");
  };
  return std::make_unique<TAEUdpSender>(FSettings.UdpHost, FSettings.UdpPort, report, std::move(resolver), retry);
}

TVelkarn::~TVelkarn() { Stop(); }

void TVelkarn::Start() {
  // A folder that cannot be made shows later as failed hit files, not here.
  try {
    ForceDirectories(ChannelOneFolder(FSettings.DataRoot));
  } catch (const EAEError&) {
  }
  // Seeds from the steady clock cut to 32 bits, so each start draws a different random sequence.
  RandomSeed(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (FSettings.IsAudio()) PrepareAudio();
  if (FSettings.IsMqtt()) {
    StartMqtt();
  } else {
    ActivateWaveServer();
    FUdp->Start();  // the name's lookup, off the generator thread
  }
  // Its first sweep begins now, beside the first pass, whatever backlog it finds.
  StartRetention();
  // Created last, so the audio input, transport and retention are in place before the first pass.
  FThread = std::make_unique<TAEGenThread>(*this);
}

void TVelkarn::Stop() {
  // A sweep under way ends after the entry in hand; the rest waits for the next start.
  if (FRetention) FRetention->RequestStop();
  if (FThread) {
    FThread->Terminate();
    FThread->WaitFor();
    FThread.reset();
  }
  FRetention.reset();
  CloseAudio();  // only now: the generator thread may have been polling it
  StopMqtt();
  DeactivateWaveServer();
}

bool TVelkarn::AudioOk() const { return FAudioOk.load(std::memory_order_relaxed); }

// Each pass waits 10 ms first, which also lets Terminate end the loop promptly; nowMs counts from
// the start of Run. After a failed pass the loop waits one more second, so a repeating error
// prints about once a second rather than a hundred times.
void TVelkarn::Run(TAEGenThread& thread, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  TLoopState loop;
  BeginRun();
  while (!stop.stop_requested()) {
    thread.WaitMs(10);
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!RunPass(loop, nowMs, stop)) thread.WaitMs(1000);
  }
}

void TVelkarn::BeginRun() { FCrackFactor = 1.0; }

bool TVelkarn::RunPass(TLoopState& loop, std::int64_t nowMs, std::stop_token stop) {
  try {
    const double dtSec = static_cast<double>(nowMs - loop.PrevMs) / 1000.0;
    loop.PrevMs = nowMs;
    ApplyChannelFailures(loop, nowMs);
    if (FSettings.IsAudio())
      PollAudio(nowMs);
    else
      SimulatePass(nowMs, dtSec, stop);
    // The next time is set from nowMs, not added to the last time, so a late pass moves the
    // schedule instead of sending a burst to catch up. Parameters are sent only for the simulated
    // source.
    if (!FSettings.IsAudio() && FSettings.ParamIntervalMs > 0 && nowMs >= loop.NextParamMs) {
      SendParams();
      loop.NextParamMs = nowMs + FSettings.ParamIntervalMs;
    }
    if (FSettings.PingIntervalSec > 0 && nowMs >= loop.NextPingMs) {
      SendPings(static_cast<std::int32_t>(nowMs / 1000));
      loop.NextPingMs = nowMs + static_cast<std::int64_t>(FSettings.PingIntervalSec) * 1000;
    }
    return true;
  } catch (const std::exception& e) {
    ReportLoopError(DescribeException(e));
    return false;
  }
}

void TVelkarn::ApplyChannelFailures(TLoopState& loop, std::int64_t nowMs) {
  // Applies once per run and never for audio; FailAfterSec counts from the start of Run.
  if (loop.FailuresApplied || FSettings.IsAudio()) return;
  if (nowMs < static_cast<std::int64_t>(FSettings.FailAfterSec) * 1000) return;
  loop.FailuresApplied = true;
  // Numbers outside 1..Channels are ignored, so a wrong entry cannot index past the table.
  for (const std::int32_t c : FSettings.FailChannels)
    if (c >= 1 && c <= FSettings.Channels) FFailed[static_cast<std::size_t>(c)] = true;
}

void TVelkarn::ReportLoopError(const std::string& description) {
  ++FStats.LoopErrors;
  ConsoleWriteLine(EventTime() + "  agent loop error: " + description);
}
