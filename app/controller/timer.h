// Scope timer of one screening-loop iteration. The loop runs it silent; switching `print` on
// writes the iteration's duration to standard output when the scope ends.
#ifndef PELLUCOR_APP_TIMER_H_
#define PELLUCOR_APP_TIMER_H_

#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>

class Timer {
 public:
  Timer(const std::shared_ptr<spdlog::logger>& logger, bool print);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  bool print;
  std::chrono::system_clock::time_point start;
  std::shared_ptr<spdlog::logger> logger;  // kept for callers that may log through it
};

#endif  // PELLUCOR_APP_TIMER_H_
