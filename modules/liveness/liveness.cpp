#include "liveness/liveness.h"

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "face_detector/face_detector.h"
#include "face_landmark/face_landmark.h"
#include "liveness/eye_regions.h"
#include "mask_glasses/band_classifier.h"

namespace Pellucor {

namespace {

constexpr int kChipSide = 112;

// Chip coordinates of the five detector landmarks, the recognizer's alignment template.
const cv::Point2f kTemplatePoints[5] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f},
    {41.5493f, 92.3655f}, {70.7299f, 92.2041f},
};

}  // namespace

Liveness* Liveness__create(const std::shared_ptr<spdlog::logger>& logger) {
  // Each part is held by a smart pointer until all are made, so a throw frees the rest.
  std::unique_ptr<Liveness> liveness(new Liveness());
  std::unique_ptr<ncnn::Net> blinkNet(new ncnn::Net);
  std::unique_ptr<FaceLandmark> faceLandmark(new FaceLandmark);
  std::unique_ptr<FaceDetector> faceDetector(new FaceDetector(liveness->detectorOptions, logger));
  // Not checked: a network that failed to load yields no score, which the check reports.
  blinkNet->load_param_mem(reinterpret_cast<const char*>(blink_param), blink_param_len);
  blinkNet->load_model(blink_bin, blink_bin_len);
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
  if (face.landmarks.size() < 5 || image.empty()) return 0;
  std::vector<cv::Point2f> source(5);
  std::vector<cv::Point2f> destination(kTemplatePoints, kTemplatePoints + 5);
  for (int i = 0; i < 5; ++i) source[i] = cv::Point2f(face.landmarks[i].x, face.landmarks[i].y);
  // With a threshold this large every landmark of a plausible face is an inlier.
  const cv::Mat transform =
      cv::estimateAffinePartial2D(source, destination, cv::noArray(), cv::RANSAC, 100.0, 20, 0.9, 100);
  if (transform.rows != 2 || transform.cols != 3) return 0;
  cv::Mat aligned = cv::Mat::zeros(kChipSide, kChipSide, image.type());
  cv::warpAffine(image, aligned, transform, aligned.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  chip = aligned;
  return 1;
}

ncnn::Mat blinkInput(const cv::Mat& eye) {
  ncnn::Mat input = ncnn::Mat::from_pixels(eye.data, ncnn::Mat::PIXEL_RGB2GRAY, eye.cols, eye.rows,
                                           static_cast<int>(eye.step[0]));
  const float scale = 1.0f / 255.0f;
  input.substract_mean_normalize(nullptr, &scale);
  return input;
}

int Liveness__getEyeBlinkScore(Liveness* liveness, const cv::Mat& eye, float& score) {
  if (eye.type() != CV_8UC3 || eye.cols != kEyeWidth || eye.rows != kEyeHeight) return 0;
  ncnn::Extractor extractor = liveness->blinkNet->create_extractor();
  extractor.set_num_threads(classifierThreadCount());
  extractor.set_light_mode(true);
  ncnn::Mat output;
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
  liveness->faceLandmark->detect(chip, points);
  cv::Mat eyeB, eyeA;
  if (!cutEyes(chip, points, eyeB, eyeA)) return 0;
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
