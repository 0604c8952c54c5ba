/*
 * Loads the embedded glasses network with the shared classifier thread count. It then labels a
 * chip from the classifier's two raw outputs on rows 25 to 74: detectGlasses runs outputs and then
 * decide.
 */
#include "mask_glasses/glasses_detector.h"

#include "embedded_models.h"
#include "mask_glasses/band_classifier.h"

namespace Pellucor {

namespace {
// Rows 25 to 74: the band across the eyes.
const BandSpec kGlassesBand = {cv::Rect(0, 25, 112, 50), 110.1f, 0.017605634f};
}  // namespace

GlassesDetector::GlassesDetector() : numThreads(classifierThreadCount()) {
  loadClassifierNetwork(net, glasses_param, glasses_param_len, glasses_bin, glasses_bin_len);
}

GlassesDetector::~GlassesDetector() { net.clear(); }

// Ties go to NO_GLASSES, so o0 = o1 = 1.2 gives NO_GLASSES; a value that is not a number also
// gives NO_GLASSES.
GlassesLabel GlassesDetector::decide(float o0, float o1) { return o1 > o0 ? GLASSES : NO_GLASSES; }

bool GlassesDetector::outputs(const cv::Mat& chip, float& o0, float& o1) const {
  return classifyBand(net, numThreads, chip, kGlassesBand, o0, o1);
}

ErrorCode GlassesDetector::detectGlasses(const cv::Mat& chip, GlassesLabel& label) {
  float o0 = 0.0f;
  float o1 = 0.0f;
  // The label is written only after the network has produced both outputs.
  if (!outputs(chip, o0, o1)) return OPERATION_FAILED;
  label = decide(o0, o1);
  return SUCCESS;
}

}  // namespace Pellucor
