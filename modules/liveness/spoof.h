// The spoof detector: one score for a face image from the embedded spoof network.
//
// The network's output is the probability that the face is live, so a score above the
// caller's threshold means a live face. An opaque object made, used and freed through
// plain functions.
#ifndef PELLUCOR_LIVENESS_SPOOF_H_
#define PELLUCOR_LIVENESS_SPOOF_H_

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class Spoof {
 public:
  ncnn::Net* net;
};

Spoof* Spoof__create();

// Always 1; a null pointer is accepted.
int Spoof__destroy(Spoof* spoof);

// `image`: 8-bit, three channels, fed in its own channel order (the SDK passes RGB); any
// size but 256 x 256 is first resized bilinearly to it. True with `score` set; false, with
// `score` untouched, for an empty image, another type, or an inference that failed.
bool Spoof__detect(Spoof* spoof, const cv::Mat& image, float& score);

// LIVE when the score is greater than the threshold; SPOOF otherwise, a score equal to the
// threshold or one that is not a number included.
inline SpoofLabel spoofLabelFor(float score, float threshold) { return score > threshold ? LIVE : SPOOF; }

}  // namespace Pellucor

#endif  // PELLUCOR_LIVENESS_SPOOF_H_
