/*
 * Builds the private state behind each SDK instance. The constructor refuses options that ask for
 * the GPU and otherwise gives the instance a colour console logger named after the SDK version.
 * The destructor empties the ten component slots in a fixed order. The face detector is created on
 * first use from the kept options and logger.
 */
#include "facade/sdk_impl.h"

#include <stdexcept>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "face_detector/face_detector.h"

namespace Pellucor {

// The options are copied into the member first, so components made later refer to this copy and
// not to the caller's.
SDK::Impl::Impl(const ConfigurationOptions& options) : options(options) {
  if (options.useGpu) {
    throw std::runtime_error(
        "SDK has not been built with GPU support. Please download the GPU enabled SDK, or "
        "disable the GPU flag");
  }
  // Not registered with spdlog: every instance gets its own logger of the same name.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  logger = std::make_shared<spdlog::logger>("Pellucor_SDK_v" + SDK::getVersion(), sink);
}

SDK::Impl::~Impl() {
  objectDetector.reset();
  poseEstimator.reset();
  faceDetector.reset();
  faceRecognizer.reset();
  agePredictor.reset();
  liveness.reset();
  spoof.reset();
  faceLandmark.reset();
  maskDetector.reset();
  glassesDetector.reset();
}

FaceDetector* SDK::Impl::getFaceDetector() {
  // The lambda captures this, so the detector is made with the instance's own options copy and
  // logger only when the slot is still empty.
  return faceDetector.getOrCreate([this] { return new FaceDetector(options, logger); });
}

}  // namespace Pellucor
