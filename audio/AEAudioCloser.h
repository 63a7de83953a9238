// Closes sound-card inputs off the caller's thread, so that a driver that hangs in its
// close cannot hold the caller (the agent's generator thread): each close runs on a
// thread of its own and the caller waits for it a bounded time. A close that outlasts
// the wait goes on alone and frees its input when it ends; until then the input's
// buffers stay alive, since the device may still write into them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "AEAudioIn.h"

class TAEAudioCloser {
 public:
  // Closes `input` (nothing for an empty one). True when it was closed within `wait`;
  // false when the close still runs, given up on.
  bool Close(std::unique_ptr<TAEAudioIn> input, std::chrono::milliseconds wait);
  // True while a close given up on still runs. Its owner opens no input meanwhile: a
  // driver that cannot close is asked for nothing more, and so at most one close is
  // ever left behind, holding one thread and one input.
  bool Busy();

  // Threads: one caller at a time; a close left behind outlives the closer safely (it
  // owns its input and shares nothing but its own state).

 private:
  struct TPending {
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;  // guarded by Lock
  };
  std::shared_ptr<TPending> FLeftBehind;  // the close given up on, until it ends
};
