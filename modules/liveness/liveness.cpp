/*
 * Builds the blink check from embedded network data, frees it, and runs it. Liveness__create must
 * come first, and the detector reads options stored inside the same object. Liveness__detectBlink
 * makes the image continuous, detects faces and aligns the first one into a chip. It then takes
 * the chip's landmarks, cuts both eyes and scores each one through Liveness__getEyeBlinkScore,
 * whose input comes from blinkInput. Both scores are written only when every step succeeds.
 */
#include "liveness/liveness.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "face_detector/face_detector.h"
#include "face_landmark/face_landmark.h"
#include "face_recognizer/src/face_recognizer.h"
#include "liveness/eye_regions.h"
#include "mask_glasses/band_classifier.h"

namespace Pellucor {

Liveness* Liveness__create(const std::shared_ptr<spdlog::logger>& logger) {
  // Each part is held by a smart pointer until all are made, so a throw frees the rest.
  std::unique_ptr<Liveness> liveness(new Liveness());
  std::unique_ptr<ncnn::Net> blinkNet(new ncnn::Net);
  std::unique_ptr<FaceLandmark> faceLandmark(new FaceLandmark);
  // The detector receives the address of liveness->detectorOptions, so the Liveness object has to
  // exist before the detector is made.
  std::unique_ptr<FaceDetector> faceDetector(new FaceDetector(liveness->detectorOptions, logger));
  // Not checked: a network that failed to load yields no score, which the check reports.
  blinkNet->load_param_mem(reinterpret_cast<const char*>(blink_param), blink_param_len);
  blinkNet->load_model(blink_bin, blink_bin_len);
  // Ownership moves into the object only after every construction and load has finished, so a
  // throw above leaves nothing leaked.
  liveness->blinkNet = blinkNet.release();
  liveness->faceLandmark = faceLandmark.release();
  liveness->faceDetector = faceDetector.release();
  return liveness.release();
}

int Liveness__destroy(Liveness* liveness) {
  if (liveness == nullptr) return 1;
  delete liveness->faceLandmark;
  delete liveness->faceDetector;
  liveness->blinkNet->clear();
  delete liveness->blinkNet;
  delete liveness;
  return 1;
}

int Liveness__alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& chip) {
  // Aligned into a chip of its own, so that memory the caller's `chip` shares is left alone.
  cv::Mat aligned;
  if (FaceRecognizer::alignFace(image, face, aligned, 0, 0, 0, 0, 1.0f) != SUCCESS) return 0;
  // Assigned only after a successful alignment, so a failure leaves the caller's chip as it was.
  chip = aligned;
  return 1;
}

ncnn::Mat blinkInput(const cv::Mat& eye) {
  // Passing the row step skips any padding at the end of each row, and PIXEL_RGB2GRAY folds the
  // three channels into one plane.
  ncnn::Mat input = ncnn::Mat::from_pixels(eye.data, ncnn::Mat::PIXEL_RGB2GRAY, eye.cols, eye.rows,
                                           static_cast<int>(eye.step[0]));
  const float scale = 1.0f / 255.0f;
  // A null mean means nothing is subtracted; the scale alone maps 0 to 255 onto 0 to 1, for
  // example 255 to 1.0.
  input.substract_mean_normalize(nullptr, &scale);
  return input;
}

int Liveness__getEyeBlinkScore(Liveness* liveness, const cv::Mat& eye, float& score) {
  if (eye.type() != CV_8UC3 || eye.cols != kEyeWidth || eye.rows != kEyeHeight) return 0;
  ncnn::Extractor extractor = liveness->blinkNet->create_extractor();
  extractor.set_num_threads(classifierThreadCount());
  extractor.set_light_mode(true);
  ncnn::Mat output;
  // The blob names are fixed by the embedded network; a mismatch or an empty output counts as
  // failure.
  if (extractor.input("/input_31", blinkInput(eye)) != 0 || extractor.extract("activation1", output) != 0 ||
      output.empty()) {
    return 0;
  }
  score = output[0];
  return 1;
}

int Liveness__detectBlink(Liveness* liveness, const cv::Mat& image, float& scoreB, float& scoreA) {
  if (liveness == nullptr || image.empty() || image.type() != CV_8UC3) return 0;
  // The detector reads rows back to back.
  const cv::Mat frame = image.isContinuous() ? image : image.clone();
  std::vector<FaceBoxAndLandmarks> faces;
  liveness->faceDetector->detectFaces(frame, faces);
  if (faces.empty()) return 0;
  cv::Mat chip;
  if (Liveness__alignFace(frame, faces.front(), chip) == 0) return 0;
  std::vector<cv::Point_<int>> points;
  // The result is not checked here because cutEyes rejects fewer than 106 points.
  liveness->faceLandmark->detect(chip, points);
  cv::Mat eyeB, eyeA;
  if (!cutEyes(chip, points, eyeB, eyeA)) return 0;
  // Scores go to locals first, so a failure on the second eye leaves both outputs untouched.
  float b = 0.0f;
  float a = 0.0f;
  if (Liveness__getEyeBlinkScore(liveness, eyeB, b) == 0 ||
      Liveness__getEyeBlinkScore(liveness, eyeA, a) == 0) {
    return 0;
  }
  scoreB = b;
  scoreA = a;
  return 1;
}

}  // namespace Pellucor
