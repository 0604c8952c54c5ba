#include "util/thread_count.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace Pellucor {

unsigned int inferenceThreadCount(unsigned int ceiling, HardwareLimit limit, unsigned int hardwareThreads,
                                  const char* ompText) {
  unsigned int count = ceiling;
  if (limit == HardwareLimit::kApplies && hardwareThreads != 0 && hardwareThreads < count) {
    count = hardwareThreads;
  }
  if (ompText == nullptr) return count;
  // Read wider than any count, so that a negative number stays negative and one beyond
  // every count (the stream then holds its nearest bound) stays beyond.
  std::istringstream stream(ompText);
  long long requested = 0;
  stream >> requested;
  if (requested > 0 && static_cast<unsigned long long>(requested) < count) {
    count = static_cast<unsigned int>(requested);
  }
  return count;
}

unsigned int inferenceThreadCount(unsigned int ceiling, HardwareLimit limit) {
  return inferenceThreadCount(ceiling, limit, std::thread::hardware_concurrency(),
                              std::getenv("OMP_NUM_THREADS"));
}

}  // namespace Pellucor
