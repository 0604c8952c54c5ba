// Majority vote over the last few mask labels of the classifier, so that one stray frame
// does not flip what the overlay and the packets show.
#ifndef PELLUCOR_APP_MASK_AVG_H_
#define PELLUCOR_APP_MASK_AVG_H_

#include <cstddef>
#include <deque>

#include "qz_sdk.h"

class MaskAvg {
 public:
  explicit MaskAvg(int windowSize);

  // Adds `label` and returns the vote of the updated window: MASK only when it outnumbers
  // the other labels, so a tie gives NO_MASK. Any value other than MASK counts as NO_MASK.
  Pellucor::MaskLabel getAvg(const Pellucor::MaskLabel& label);

  void clear();

  // How many labels the window holds.
  std::size_t count() const { return labels.size(); }

 private:
  std::deque<Pellucor::MaskLabel> labels;  // oldest first
  int maskCount;
  int noMaskCount;
  int windowSize;
};

#endif  // PELLUCOR_APP_MASK_AVG_H_
