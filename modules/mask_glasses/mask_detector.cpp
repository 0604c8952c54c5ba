/*
 * Loads the embedded mask network with the shared classifier thread count. It labels a chip from
 * the band classifier's two outputs on the lower half of the chip and returns their difference as
 * the score.
 */
#include "mask_glasses/mask_detector.h"

#include "embedded_models.h"
#include "mask_glasses/band_classifier.h"

namespace Pellucor {

namespace {
// Rows 56 to 111: the lower half of the chip.
const BandSpec kMaskBand = {cv::Rect(0, 56, 112, 56), 111.37f, 0.017152658f};
}  // namespace

MaskDetector::MaskDetector() : numThreads(classifierThreadCount()) {
  loadClassifierNetwork(net, mask_param, mask_param_len, mask_bin, mask_bin_len);
}

MaskDetector::~MaskDetector() { net.clear(); }

MaskLabel MaskDetector::decide(float o0, float o1, float& score) {
  // For example o0 = 0.5 and o1 = 4.0 give a score of 3.5, which is MASK. A difference of exactly
  // 3.0 gives NO_MASK.
  score = o1 - o0;
  return score > 3.0f ? MASK : NO_MASK;
}

ErrorCode MaskDetector::detectMask(const cv::Mat& chip, MaskLabel& label, float& score) {
  float o0 = 0.0f;
  float o1 = 0.0f;
  // On failure both label and score stay untouched, since decide is never reached.
  if (!classifyBand(net, numThreads, chip, kMaskBand, o0, o1)) return OPERATION_FAILED;
  label = decide(o0, o1, score);
  return SUCCESS;
}

}  // namespace Pellucor
