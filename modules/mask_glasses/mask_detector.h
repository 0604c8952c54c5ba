// Decides from the lower half of the aligned chip whether the face wears a mask.
#ifndef PELLUCOR_MASK_GLASSES_MASK_DETECTOR_H_
#define PELLUCOR_MASK_GLASSES_MASK_DETECTOR_H_

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class MaskDetector {
 public:
  MaskDetector();
  ~MaskDetector();

  MaskDetector(const MaskDetector&) = delete;
  MaskDetector& operator=(const MaskDetector&) = delete;

  // `chip`: 8-bit RGB, at least 112 x 112. `score` = o1 - o0. OPERATION_FAILED, with the
  // outputs untouched, when the network yields no decision.
  ErrorCode detectMask(const cv::Mat& chip, MaskLabel& label, float& score);

  int threadCount() const { return numThreads; }

  // MASK when o1 - o0 exceeds 3.0.
  static MaskLabel decide(float o0, float o1, float& score);

 private:
  ncnn::Net net;
  int numThreads;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MASK_GLASSES_MASK_DETECTOR_H_
