// What the analysis of one screened frame found: how far it got and, as far as it got, the
// face's regions on the display canvas, the chip's text for the packet, the two votes and
// the eye duct's reading. The controller shows and sends every outcome in one place.
#ifndef PELLUCOR_APP_FRAME_OUTCOME_H_
#define PELLUCOR_APP_FRAME_OUTCOME_H_

#include <string>

#include "qz_sdk_types.h"
#include "roi.h"
#include "tempMetrics.h"

struct FrameOutcome {
  enum class Kind {
    NO_FACE,
    // The face's mean temperature is not that of a living face (only with the liveness check).
    NOT_LIVE,
    NO_ORIENTATION,
    // The eye-duct region lies off the display canvas or off the thermal frame.
    NO_EYE_DUCT,
    MEASURED,
  };

  Kind kind = Kind::NO_FACE;
  // Set from NOT_LIVE on.
  ROI faceRegion;
  std::string chipText;
  Pellucor::MaskLabel maskVote = Pellucor::MaskLabel::NO_MASK;
  Pellucor::GlassesLabel glassesVote = Pellucor::GlassesLabel::NO_GLASSES;
  // Set for MEASURED: the region in display pixels, its maximum and the statistics with it.
  ROI eyeDuctRegion;
  float eyeDuctMax = 0.0f;
  TempMetrics::Metrics metrics{};
};

#endif  // PELLUCOR_APP_FRAME_OUTCOME_H_
