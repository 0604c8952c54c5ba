// Mean and median of the last few eye-duct temperature readings, updated one reading at a time.
#ifndef PELLUCOR_APP_TEMP_METRICS_H_
#define PELLUCOR_APP_TEMP_METRICS_H_

#include <cstddef>
#include <deque>
#include <vector>

class TempMetrics {
 public:
  struct Metrics {
    float average = 0.0f;
    float median = 0.0f;
  };

  // Throws std::length_error for a negative size and std::invalid_argument for 0.
  explicit TempMetrics(int windowSize);

  // Adds `reading` and writes the statistics of the updated window into `metrics`. A reading
  // that is not a finite number is left out of the window; `metrics` then describes the window
  // as it stands, or holds the reading itself while the window is empty.
  void getMetrics(float reading, Metrics& metrics);

  void clear();

  // How many readings the window holds.
  std::size_t count() const { return window.size(); }

 private:
  int windowSize;
  // Running sum in single precision; it may drift from a fresh sum of `window` by rounding
  // until the next clear().
  float sum;
  std::deque<float> window;  // oldest first
  // The readings of `window`, ascending; always exactly as many as `window` holds.
  std::vector<float> sortedWindow;
};

#endif  // PELLUCOR_APP_TEMP_METRICS_H_
