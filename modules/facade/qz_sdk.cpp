/*
 * Builds the SDK facade on an Impl made from the options; detection runs Impl's face detector over
 * Impl's current image, and the largest-face call keeps the widest detection.
 */
#include "qz_sdk.h"

#include <string>

#include "facade/largest_face.h"
#include "facade/sdk_impl.h"
#include "face_detector/face_detector.h"

namespace Pellucor {

namespace {

constexpr int kBuildNumber = 4071;

}  // namespace

SDK::SDK() : SDK(ConfigurationOptions()) {}

SDK::SDK(const ConfigurationOptions& options) : impl(new Impl(options)) {}

SDK::~SDK() = default;

// With the build number above, this yields "0.8.4071".
std::string SDK::getVersion() { return "0.8." + std::to_string(kBuildNumber); }

ErrorCode SDK::detectFaces(std::vector<FaceBoxAndLandmarks>& faces) {
  return impl->getFaceDetector()->detectFaces(impl->image, faces);
}

ErrorCode SDK::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) {
  std::vector<FaceBoxAndLandmarks> faces;
  // A refused image simply yields no faces.
  impl->getFaceDetector()->detectFaces(impl->image, faces);
  const FaceBoxAndLandmarks* widest = widestFace(faces);
  // Reached both when the image holds no face and when the detector refused the image.
  if (widest == nullptr) {
    found = false;
    return NO_FACE_FOUND;
  }
  found = true;
  face = *widest;
  return SUCCESS;
}

}  // namespace Pellucor
