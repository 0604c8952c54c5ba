/*
 * Forwards face detection to whichever of two implementation pointers the constructor filled,
 * based on the useGpu option. The wrapper owns both pointers and deletes them.
 */
#include "face_detector/face_detector.h"

#include "face_detector/face_detector_cpu.h"

namespace Pellucor {

FaceDetector::FaceDetector(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger)
    : logger(logger) {
  if (options.useGpu) {
    gpuDetector = new FaceDetectorCPU(options, logger);
  } else {
    cpuDetector = new FaceDetectorCPU(options, logger);
  }
}

FaceDetector::~FaceDetector() {
  delete gpuDetector;
  delete cpuDetector;
}

ErrorCode FaceDetector::detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) {
  // gpuDetector is tried first; with neither pointer set the result is OPERATION_FAILED.
  if (gpuDetector != nullptr) return gpuDetector->detectFaces(image, faces);
  if (cpuDetector != nullptr) return cpuDetector->detectFaces(image, faces);
  return OPERATION_FAILED;
}

}  // namespace Pellucor
