// How many times slower than the plain build this one runs: a sanitizer checks every access
// and every lock. A test's bound that tells "soon" from "stuck" (a stop within seconds, data
// again after a restart) is multiplied by it, so that it still tells the two apart.
#ifndef PELLUCOR_TESTS_SUPPORT_BUILD_SLOWDOWN_H_
#define PELLUCOR_TESTS_SUPPORT_BUILD_SLOWDOWN_H_

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kBuildSlowdown = 4;
#else
constexpr double kBuildSlowdown = 1;
#endif

// A deadline for waiting on something that comes soon in the plain build.
inline std::chrono::milliseconds slowed(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(timeout.count()) * kBuildSlowdown));
}

#endif  // PELLUCOR_TESTS_SUPPORT_BUILD_SLOWDOWN_H_
