#include "tempMetrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The sorted copy reserves room for at most this many readings up front. A frame_count is
// stored without an upper bound, and reserving room for billions of readings at start-up
// would end the process on every start; beyond this the copy grows as readings arrive.
constexpr std::vector<float>::size_type kMaxReservedReadings = 65536;

void reserveWindow(std::vector<float>& sortedWindow, int windowSize) {
  if (windowSize < 0) throw std::length_error("TempMetrics window size is negative");
  sortedWindow.reserve(
      std::min(static_cast<std::vector<float>::size_type>(windowSize), kMaxReservedReadings));
}

}  // namespace

TempMetrics::TempMetrics(int windowSize) : windowSize(windowSize), sum(0.0f) {
  reserveWindow(sortedWindow, windowSize);
  if (windowSize == 0) {
    throw std::invalid_argument("TempMetrics needs a window of at least one reading");
  }
}

void TempMetrics::getMetrics(float reading, Metrics& metrics) {
  if (!std::isfinite(reading)) {
    // Such a reading could never be found again in sortedWindow when it slides out, so it
    // stays out of both windows and they keep the same size.
    if (window.empty()) {
      metrics.average = reading;
      metrics.median = reading;
      return;
    }
  } else {
    float dropped = 0.0f;
    const bool full = window.size() >= static_cast<std::deque<float>::size_type>(windowSize);
    if (!full) {
      sum += reading;
      window.push_back(reading);
    } else {
      dropped = window.front();
      window.pop_front();
      window.push_back(reading);
      sum = sum + reading - dropped;
    }

    if (!full) {
      sortedWindow.push_back(reading);
    } else {
      // The dropped reading itself is taken out, never a near-equal neighbour: that would
      // leave the dropped value behind, and a later drop of a reading near it but not equal
      // would then find nothing, so the sorted copy would outgrow the window for good.
      // Removing exact values keeps the two windows the same multiset (non-finite readings,
      // a NaN among them, never enter either), so the dropped value is always found here.
      const auto same = std::find(sortedWindow.begin(), sortedWindow.end(), dropped);
      if (same != sortedWindow.end()) sortedWindow.erase(same);
      sortedWindow.push_back(reading);
    }
    std::sort(sortedWindow.begin(), sortedWindow.end());
  }

  metrics.average = sum / static_cast<float>(window.size());
  const std::vector<float>::size_type n = sortedWindow.size();
  if (n % 2 == 1) {
    metrics.median = sortedWindow[n / 2];
  } else {
    metrics.median = (sortedWindow[n / 2] + sortedWindow[n / 2 - 1]) * 0.5f;
  }
}

void TempMetrics::clear() {
  sum = 0.0f;
  window = std::deque<float>();
  sortedWindow.clear();
  reserveWindow(sortedWindow, windowSize);
}
