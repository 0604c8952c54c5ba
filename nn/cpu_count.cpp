/*
 * Counts the CPUs the process's affinity mask allows on Linux, else uses the hardware thread
 * count, at least 1. The first call's answer is kept.
 */
#include "cpu_count.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace ncnn {

namespace {

int countCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

int availableCpus() {
  static const int n = countCpus();
  return n;
}

}  // namespace ncnn
