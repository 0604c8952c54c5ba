// The face detector that an SDK instance (and the liveness component) creates: a front that
// owns one CPU detector, in the GPU slot when the options ask for the GPU (the system has no
// GPU detector, so both slots hold the same type).
#ifndef PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_H_
#define PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_H_

#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "qz_sdk_types.h"

namespace Pellucor {

class FaceDetectorCPU;

class FaceDetector {
 public:
  // `options` must outlive the detector, which keeps a pointer to them.
  FaceDetector(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger);
  ~FaceDetector();

  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // `image` is 8-bit RGB with rows stored without gaps.
  ErrorCode detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces);

 private:
  std::shared_ptr<spdlog::logger> logger;
  FaceDetectorCPU* gpuDetector = nullptr;
  FaceDetectorCPU* cpuDetector = nullptr;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_H_
