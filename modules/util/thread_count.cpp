#include "util/thread_count.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace Pellucor {

unsigned int inferenceThreadCount(unsigned int ceiling, unsigned int hardwareThreads, const char* ompText) {
  unsigned int count = ceiling;
  // 0 means the machine could not tell; the ceiling then stands.
  if (hardwareThreads != 0 && hardwareThreads < count) count = hardwareThreads;
  if (ompText == nullptr || *ompText < '0' || *ompText > '9') return count;
  char* end = nullptr;
  errno = 0;
  const unsigned long requested = std::strtoul(ompText, &end, 10);
  if (errno != 0 || *end != '\0') return count;
  if (requested > 0 && requested < count) count = static_cast<unsigned int>(requested);
  return count;
}

unsigned int inferenceThreadCount(unsigned int ceiling) {
  return inferenceThreadCount(ceiling, std::thread::hardware_concurrency(), std::getenv("OMP_NUM_THREADS"));
}

}  // namespace Pellucor
