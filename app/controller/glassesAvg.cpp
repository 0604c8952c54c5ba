/*
 * Keeps a window of at most windowSize labels with a running count of each kind, so each vote
 * takes constant time; the oldest label leaves before the newest enters.
 */
#include "glassesAvg.h"

GlassesAvg::GlassesAvg(int windowSize) : glassesCount(0), noGlassesCount(0), windowSize(windowSize) {}

Pellucor::GlassesLabel GlassesAvg::getAvg(const Pellucor::GlassesLabel& label) {
  // With a window of 10 already full, the eleventh call drops the oldest first; a windowSize of 0
  // or less keeps only the newest label.
  if (!labels.empty() && labels.size() >= static_cast<decltype(labels)::size_type>(windowSize)) {
    int& count = labels.front() == Pellucor::GLASSES ? glassesCount : noGlassesCount;
    if (count > 0) --count;
    labels.pop_front();
  }
  labels.push_back(label);
  if (label == Pellucor::GLASSES) {
    ++glassesCount;
  } else {
    ++noGlassesCount;
  }
  return noGlassesCount >= glassesCount ? Pellucor::NO_GLASSES : Pellucor::GLASSES;
}

void GlassesAvg::clear() {
  glassesCount = 0;
  noGlassesCount = 0;
  // A fresh deque replaces the old one along with its storage.
  labels = std::deque<Pellucor::GlassesLabel>();
}
