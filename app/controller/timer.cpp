/*
 * Takes the system clock at construction; the destructor truncates the elapsed time to whole
 * milliseconds and prints it only when `print` is set.
 */
#include "timer.h"

#include <iostream>

Timer::Timer(const std::shared_ptr<spdlog::logger>& logger, bool print)
    : print(print), start(std::chrono::system_clock::now()), logger(logger) {}

Timer::~Timer() {
  const auto elapsed = std::chrono::system_clock::now() - start;
  const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  if (print) {
    std::cout << "Loop ran in: " << ms << " ms" << std::endl;
  }
}
