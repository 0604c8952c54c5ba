/*
 * Builds the SDK around its Impl, reports the version and finds faces in the image the Impl
 * currently holds. Both detection calls use the Impl's face detector on that image, so an image
 * must be set first. detectLargestFace reduces the detector's list to the single widest face.
 */
#include "qz_sdk.h"

#include <string>

#include "face_detector/face_detector.h"
#include "sdk_impl.h"

namespace Pellucor {

namespace {

constexpr int kBuildNumber = 4071;

float widthOf(const FaceBoxAndLandmarks& face) { return face.bottomRight.x - face.topLeft.x; }

}  // namespace

SDK::SDK() : SDK(ConfigurationOptions()) {}

SDK::SDK(const ConfigurationOptions& options) : impl(new Impl(options)) {}

SDK::~SDK() = default;

// With the build number above, this gives "0.8.4071".
std::string SDK::getVersion() { return "0.8." + std::to_string(kBuildNumber); }

ErrorCode SDK::detectFaces(std::vector<FaceBoxAndLandmarks>& faces) {
  return impl->getFaceDetector()->detectFaces(impl->image, faces);
}

// found is set on both paths and agrees with the return code: false with NO_FACE_FOUND, true with
// SUCCESS.
ErrorCode SDK::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) {
  std::vector<FaceBoxAndLandmarks> faces;
  // A refused image simply yields no faces.
  impl->getFaceDetector()->detectFaces(impl->image, faces);
  if (faces.empty()) {
    found = false;
    return NO_FACE_FOUND;
  }
  found = true;
  // Strictly wider only: among equal widths the earlier, higher-scored face stays.
  const FaceBoxAndLandmarks* widest = &faces.front();
  for (const FaceBoxAndLandmarks& candidate : faces) {
    if (widthOf(candidate) > widthOf(*widest)) widest = &candidate;
  }
  face = *widest;
  return SUCCESS;
}

}  // namespace Pellucor
