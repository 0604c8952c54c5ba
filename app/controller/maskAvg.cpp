/*
 * Keeps a window of at most windowSize mask labels with a running count of each kind, so each vote
 * takes constant time; the oldest label leaves before the newest enters.
 */
#include "maskAvg.h"

MaskAvg::MaskAvg(int windowSize) : maskCount(0), noMaskCount(0), windowSize(windowSize) {}

Pellucor::MaskLabel MaskAvg::getAvg(const Pellucor::MaskLabel& label) {
  // A full window of 10 loses its oldest label before the eleventh enters; a windowSize of 0 or
  // less keeps only the newest.
  if (!labels.empty() && labels.size() >= static_cast<decltype(labels)::size_type>(windowSize)) {
    int& count = labels.front() == Pellucor::MASK ? maskCount : noMaskCount;
    if (count > 0) --count;
    labels.pop_front();
  }
  labels.push_back(label);
  if (label == Pellucor::MASK) {
    ++maskCount;
  } else {
    ++noMaskCount;
  }
  return noMaskCount >= maskCount ? Pellucor::NO_MASK : Pellucor::MASK;
}

void MaskAvg::clear() {
  maskCount = 0;
  noMaskCount = 0;
  labels = std::deque<Pellucor::MaskLabel>();
}
