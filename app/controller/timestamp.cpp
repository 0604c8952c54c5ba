/*
 * Turns a system-clock time point into local calendar text plus milliseconds; currentTimestamp
 * reads the clock once.
 */
#include "timestamp.h"

#include <cstdio>
#include <ctime>

std::string formatTimestamp(std::chrono::system_clock::time_point reading) {
  using std::chrono::duration_cast;
  const auto sinceEpoch = reading.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
  const long long millis = duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;

  std::tm local{};
  // localtime_r fills the caller's own tm rather than a shared static one.
  localtime_r(&seconds, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof(text), "%d-%m-%Y %H:%M:%S", &local);
  // The milliseconds are appended right after strftime's output; "%03lld" pads them, so 7 ms gives
  // ".007".
  std::snprintf(text + length, sizeof(text) - length, ".%03lld", millis);
  return text;
}

std::string currentTimestamp() { return formatTimestamp(std::chrono::system_clock::now()); }
