/*
 * Holds what both audio backends share: errors raised in one message form, a buffer-shape check
 * run before any device is touched, and the silence watch that tells a stopped stream from a slow
 * one. The watch expects Arm when recording starts, Delivered after each handed-over buffer, and
 * Check whenever the device has nothing to give.
 */
#include "AEAudioInBackend.h"

#include <algorithm>

#include "AEAudioIn.h"

#include "AEErrors.h"

void RaiseAudioInError(const char* step, std::int32_t code, const std::string& text) {
  throw EAEError("Audio input: " + std::string(step) + " failed (" + std::to_string(code) + ") " + text);
}

void CheckAudioInBufferShape(std::int32_t bufferSamples, std::int32_t bufferCount) {
  // Checked before the device is touched: a ring without buffers would never deliver,
  // and a buffer's byte length is a 32-bit field on the device side.
  if (bufferSamples < 1 || bufferCount < 1 || bufferSamples > INT32_MAX / 2)
    throw EAEError("Audio input: " + std::to_string(bufferCount) + " buffers of " +
                   std::to_string(bufferSamples) + " samples are not possible");
}

std::chrono::milliseconds TAEAudioIn::SilenceLimit(std::uint32_t sampleRate, std::int32_t bufferSamples) {
  // 64-bit because four buffers times 1000 overflows 32 bits; e.g. 4800 samples at 48000 Hz gives
  // 400 ms, so 3000 ms wins, while a zero rate gives 0 and also falls to 3000.
  const std::int64_t fourBuffersMs =
      sampleRate == 0 ? 0 : (std::int64_t{4} * bufferSamples * 1000 + sampleRate - 1) / sampleRate;  // rounded up
  return std::chrono::milliseconds(std::max<std::int64_t>(3000, fourBuffersMs));
}

TAESilenceWatch::TAESilenceWatch(std::uint32_t sampleRate, std::int32_t bufferSamples)
    : FLimit(TAEAudioIn::SilenceLimit(sampleRate, bufferSamples)) {}

void TAESilenceWatch::Arm() {
  FLast = std::chrono::steady_clock::now();
  FArmed = true;
}

void TAESilenceWatch::Disarm() { FArmed = false; }

void TAESilenceWatch::Delivered() { FLast = std::chrono::steady_clock::now(); }

void TAESilenceWatch::Check() const {
  // Disarmed, nothing is expected, so no time counts as silence.
  if (!FArmed || std::chrono::steady_clock::now() - FLast < FLimit) return;
  throw EAEAudioSilence("Audio input: no samples for " + std::to_string(FLimit.count()) + " ms");
}
