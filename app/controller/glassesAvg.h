// Majority vote over the last few glasses labels of the classifier, so that one stray frame
// does not flip what the overlay and the packets show.
#ifndef PELLUCOR_APP_GLASSES_AVG_H_
#define PELLUCOR_APP_GLASSES_AVG_H_

#include <cstddef>
#include <deque>

#include "qz_sdk.h"

class GlassesAvg {
 public:
  explicit GlassesAvg(int windowSize);

  // Adds `label` and returns the vote of the updated window: GLASSES only when it outnumbers
  // the other labels, so a tie gives NO_GLASSES. Any value other than GLASSES counts as NO_GLASSES.
  Pellucor::GlassesLabel getAvg(const Pellucor::GlassesLabel& label);

  void clear();

  // How many labels the window holds.
  std::size_t count() const { return labels.size(); }

 private:
  std::deque<Pellucor::GlassesLabel> labels;  // oldest first
  int glassesCount;
  int noGlassesCount;
  int windowSize;
};

#endif  // PELLUCOR_APP_GLASSES_AVG_H_
