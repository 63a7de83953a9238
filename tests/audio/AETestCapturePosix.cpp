#include <stdlib.h>

#include <string>

#include "AETestCapture.h"

void ServeCaptureFile(const TAETempDir& dir, const std::vector<std::int16_t>& samples, bool errorAtEnd) {
  const std::string path = dir.Str("capture.raw");
  WriteFileBytes(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  // The plugin's configuration reads both at every open.
  ASSERT_EQ(setenv("VELKARN_AUDIO_FILE", path.c_str(), 1), 0);
  ASSERT_EQ(setenv("VELKARN_AUDIO_END", errorAtEnd ? "error" : "silence", 1), 0);
}

namespace {

std::string OpensFile() {
  const char* path = getenv("VELKARN_AUDIO_OPENS");
  EXPECT_NE(path, nullptr) << "VELKARN_AUDIO_OPENS must name the device's count file";
  return path != nullptr ? path : "";
}

}  // namespace

void ResetCaptureOpens(const TAETempDir& dir) {
  // Each test's own file: the cases run side by side.
  ASSERT_EQ(setenv("VELKARN_AUDIO_OPENS", dir.Str("opens.txt").c_str(), 1), 0);
  WriteFileBytes(OpensFile(), "0\n");
}

int CaptureOpens() { return std::stoi(ReadFileBytes(OpensFile())); }
