// Runs a piece of a test in a child process whose address space is capped, so that an
// operation whose memory grows without bound fails the test instead of exhausting the machine.
#ifndef PELLUCOR_TESTS_SDK_CAPPED_CHILD_H_
#define PELLUCOR_TESTS_SDK_CAPPED_CHILD_H_

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <functional>

#include "resident_memory.h"

// Caps the address space at what it is now plus `allowanceMb`, runs `setUp` (components are
// made there, once), restarts the peak count and runs `measured`. Returns the exit code for the
// child: what `measured` returned, 90 when anything threw. Prints the growth of the resident
// peak over `measured` in MB to stdout; `peakMb` receives it.
inline int runCapped(long allowanceMb, const std::function<void()>& setUp,
                     const std::function<int()>& measured, long* peakMb = nullptr) {
  const long sizeKb = residentKb("VmSize");
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(sizeKb + allowanceMb * 1024) * 1024;
  if (sizeKb < 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 80;
  int code = 0;
  long grownMb = -1;
  try {
    setUp();
    restartPeakCount();
    const long startKb = residentKb("VmRSS");
    code = measured();
    grownMb = (residentKb("VmHWM") - startKb) / 1024;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "threw: %s\n", error.what());
    code = 90;
  } catch (...) {
    code = 90;
  }
  if (peakMb != nullptr) *peakMb = grownMb;
  std::printf("resident peak grew by %ld MB\n", grownMb);
  std::fflush(stdout);
  return code;
}

#endif  // PELLUCOR_TESTS_SDK_CAPPED_CHILD_H_
