// The blink check: finds the face with its own detector, aligns it to a 112 x 112 chip,
// finds the 106 landmarks there and scores each eye with the embedded blink network.
//
// The network's output is the eye's openness: near 1 for an open eye, near 0 for a closed
// one. An opaque object made, used and freed through plain functions.
#ifndef PELLUCOR_LIVENESS_LIVENESS_H_
#define PELLUCOR_LIVENESS_LIVENESS_H_

#include <memory>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class FaceDetector;
class FaceLandmark;

class Liveness {
 public:
  ncnn::Net* blinkNet;
  FaceDetector* faceDetector;
  FaceLandmark* faceLandmark;
  // The default options; the face detector keeps a pointer to them and reads them on every
  // detection, so they live exactly as long as the detector.
  ConfigurationOptions detectorOptions;
};

Liveness* Liveness__create(const std::shared_ptr<spdlog::logger>& logger);

// Always 1; a null pointer is accepted.
int Liveness__destroy(Liveness* liveness);

// Openness of eye B (points 58 to 63, mirrored before scoring) and eye A (points 52 to 57)
// of the first face the detector lists. `image`: 8-bit RGB. 1 when both scores were
// computed; 0, with both scores untouched, when the image is not 8-bit three-channel, no
// face was found, no transform could be estimated, no landmarks came back, an eye region
// does not lie wholly inside the chip or the network yields nothing.
int Liveness__detectBlink(Liveness* liveness, const cv::Mat& image, float& scoreB, float& scoreA);

// The blink network's input for a 34 x 26 RGB eye: one grey plane, (77 R + 150 G + 29 B) / 256
// rounded down, scaled by 1/255.
ncnn::Mat blinkInput(const cv::Mat& eye);

// The network's output for one 34 x 26 RGB eye image. 1 on success; 0, with `score`
// untouched, for an image of another size or type or when the network yields nothing.
int Liveness__getEyeBlinkScore(Liveness* liveness, const cv::Mat& eye, float& score);

// The 112 x 112 chip of the face with no margins at scale 1, cut by the recognizer's
// alignment (FaceRecognizer::alignFace). 1 on success; 0, with `chip` untouched, when that
// alignment fails: fewer than five landmarks, no similarity transform from them, an empty
// image.
int Liveness__alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& chip);

}  // namespace Pellucor

#endif  // PELLUCOR_LIVENESS_LIVENESS_H_
