// The time stamp that every telemetry packet carries: local time "%d-%m-%Y %H:%M:%S" followed
// by "." and the milliseconds as three digits.
#ifndef PELLUCOR_APP_TIMESTAMP_H_
#define PELLUCOR_APP_TIMESTAMP_H_

#include <chrono>
#include <string>

// The seconds and the milliseconds both come from `reading`, so they never disagree.
std::string formatTimestamp(std::chrono::system_clock::time_point reading);

// formatTimestamp of one reading of the system clock.
std::string currentTimestamp();

#endif  // PELLUCOR_APP_TIMESTAMP_H_
