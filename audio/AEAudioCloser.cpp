#include "AEAudioCloser.h"

#include <system_error>
#include <thread>

bool TAEAudioCloser::Close(std::unique_ptr<TAEAudioIn> input, std::chrono::milliseconds wait) {
  if (!input) return true;
  auto pending = std::make_shared<TPending>();
  try {
    // Detached: a thread stuck in a driver cannot be joined, and nobody but the pending
    // state, which it shares, hears from it again.
    std::thread([pending, in = std::move(input)]() mutable {
      in.reset();
      std::lock_guard lock(pending->Lock);
      pending->Done = true;
      pending->Finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return true;  // no thread: the input went with the unstarted closure, on this thread
  }
  std::unique_lock lock(pending->Lock);
  if (pending->Finished.wait_for(lock, wait, [&] { return pending->Done; })) return true;
  FLeftBehind = std::move(pending);
  return false;
}

bool TAEAudioCloser::Busy() {
  if (!FLeftBehind) return false;
  {
    std::lock_guard lock(FLeftBehind->Lock);
    if (!FLeftBehind->Done) return true;
  }
  FLeftBehind.reset();
  return false;
}
