// Turns an aligned face chip into a template, and hosts the chip alignment, the head
// orientation estimate and the chip quality score that share the recognizer's lifetime.
#ifndef PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_H_
#define PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_H_

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "qz_sdk_types.h"

namespace Pellucor {

class FaceRecognizerCPU;

class FaceRecognizer {
 public:
  // Side of the face chip with no margins at scale 1: the chip the classifiers read and the
  // templates are made from.
  static constexpr int kChipSide = 112;

  FaceRecognizer(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger);
  ~FaceRecognizer();

  FaceRecognizer(const FaceRecognizer&) = delete;
  FaceRecognizer& operator=(const FaceRecognizer&) = delete;

  // Replaces faceprint.featureVector only; the caller fills the metadata.
  ErrorCode getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint);

  static float dotProduct(const std::vector<float>& a, const std::vector<float>& b);

  std::string getModelName() const;
  void getModelOptions(ModelOptions& options) const;

  // The chip's size for these margins and scale, each side (sum of its margins + kChipSide)
  // x scale truncated; false when a side has no pixel or does not fit an int.
  static bool chipSize(int marginLeft, int marginTop, int marginRight, int marginBottom, float scale,
                       cv::Size& size);

  // Writes the chip into `out` in place when `out` already has the chip's size and the
  // image's type; otherwise `out` is allocated anew. `out` is untouched on failure. The one
  // alignment of the SDK: the blink check cuts its chips with it too.
  static ErrorCode alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                             int marginLeft, int marginTop, int marginRight, int marginBottom, float scale);

  // Reports the model-to-camera rotation vector as (pitch, yaw, roll); outputs untouched
  // on failure.
  ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, int imageWidth, int imageHeight,
                                    float& yaw, float& pitch, float& roll) const;

  ErrorCode estimateFaceImageQuality(cv::Mat& chip, float& quality) const;

 private:
  std::shared_ptr<spdlog::logger> logger;
  RecognitionModel recognitionModel;
  bool usePca;
  bool quantize;
  cv::Mat pca;  // 250 x 512 CV_32F, empty unless usePca
  FaceRecognizerCPU* gpuRecognizer;
  FaceRecognizerCPU* cpuRecognizer;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_H_
