// The retention sweep: deletes the hour folders of the hit-file tree once their hour
// lies more than the retention time in the past, then the day folders left empty; and the
// thread that runs it once a minute beside acquisition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

// Walks dataRoot/Ch*/yyyymmdd/hh (masks without regard to case) by folder names only:
// deletes each hour folder whose hour ended strictly before nowFileTime minus
// retentionHours, with everything in it (what cannot be deleted stays), then each day
// folder with a well-formed name that holds no entry at all. retentionHours of zero or
// less does nothing; so does one that would put the cutoff before the year 1. Never
// raises: a folder that vanishes or cannot be listed ends this sweep quietly, and the
// next sweep starts again from the top. stop is tested before each folder and each entry
// deleted: once it is requested the sweep returns, and what it did not reach waits for
// the next one. Runs on the caller's thread.
void SweepRetention(const std::string& dataRoot, std::int32_t retentionHours, std::int64_t nowFileTime,
                    std::stop_token stop = {});

// Runs a sweep beside acquisition, on a thread of its own, so that a large backlog of old
// files never holds the generator loop: the first sweep at once, then one a period after
// the previous one began. What a sweep raises goes to report, on this thread, and the
// next sweep comes all the same. Constructed and destroyed on one thread.
class TAERetentionThread {
 public:
  using TSweep = std::function<void(std::stop_token)>;
  using TReport = std::function<void(const std::exception&)>;
  TAERetentionThread(TSweep sweep, TReport report, std::chrono::milliseconds period);
  ~TAERetentionThread();  // RequestStop, then join
  TAERetentionThread(const TAERetentionThread&) = delete;
  TAERetentionThread& operator=(const TAERetentionThread&) = delete;

  // Ends the wait at once and the sweep under way between two entries; returns without
  // waiting. Any thread.
  void RequestStop();

 private:
  void Run(std::stop_token stop);

  TSweep FSweep;
  TReport FReport;
  std::chrono::milliseconds FPeriod;
  // The wait between sweeps uses a plain condition variable and a flag, never a stop
  // callback: a callback still running while the thread ends (condition_variable_any's
  // stop-token wait registers one too) can hang for good with the Windows toolchain's
  // runtime. The stop token only tells the sweep to end between two entries.
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;  // guarded by FLock
  std::jthread FThread;    // last: it starts with everything above in place
};
