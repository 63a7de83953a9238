// Shared by the backends of TAEAudioIn; not part of its interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Raises EAEError "Audio input: <step> failed (<code>) <text>".
[[noreturn]] void RaiseAudioInError(const char* step, std::int32_t code, const std::string& text);

// Raises EAEError unless both counts are at least 1 and a buffer's bytes fit in 31 bits.
void CheckAudioInBufferShape(std::int32_t bufferSamples, std::int32_t bufferCount);

// Tells a stream that stopped from one that is merely slow, the same way in both
// backends: armed when recording starts (or restarts after an overrun), fed every
// buffer handed over, asked whenever the device has nothing to give.
class TAESilenceWatch {
 public:
  TAESilenceWatch() = default;
  TAESilenceWatch(std::uint32_t sampleRate, std::int32_t bufferSamples);
  void Arm();        // recording (re)starts now
  void Disarm();     // recording stopped: nothing is expected
  void Delivered();  // a buffer came now
  // Raises EAEAudioSilence when armed and nothing came for the limit.
  void Check() const;

 private:
  std::chrono::milliseconds FLimit{0};
  std::chrono::steady_clock::time_point FLast{};
  bool FArmed = false;
};
