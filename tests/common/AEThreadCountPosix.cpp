/*
 * Counts the entries of /proc/self/task, one for each thread of this process on Linux.
 */
#include <filesystem>

#include "AEThreadCount.h"

int ProcessThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
