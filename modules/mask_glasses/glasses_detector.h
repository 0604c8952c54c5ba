// Decides from the band across the eyes of the aligned chip whether the face wears glasses.
#ifndef PELLUCOR_MASK_GLASSES_GLASSES_DETECTOR_H_
#define PELLUCOR_MASK_GLASSES_GLASSES_DETECTOR_H_

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class GlassesDetector {
 public:
  GlassesDetector();
  ~GlassesDetector();

  GlassesDetector(const GlassesDetector&) = delete;
  GlassesDetector& operator=(const GlassesDetector&) = delete;

  // `chip`: 8-bit RGB, at least 112 wide and 75 high. OPERATION_FAILED, with `label`
  // untouched, when the network yields no decision.
  ErrorCode detectGlasses(const cv::Mat& chip, GlassesLabel& label);
  // The network's two outputs that the label is decided from; false when it yields fewer.
  bool outputs(const cv::Mat& chip, float& o0, float& o1) const;

  int threadCount() const { return numThreads; }

  // GLASSES when o1 exceeds o0.
  static GlassesLabel decide(float o0, float o1);

 private:
  ncnn::Net net;
  int numThreads;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MASK_GLASSES_GLASSES_DETECTOR_H_
