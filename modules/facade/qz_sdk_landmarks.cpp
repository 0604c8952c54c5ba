// The facade's dense-landmark, blink and spoof operations, and the getters of the
// components they use first.
#include <vector>

#include "facade/sdk_impl.h"
#include "face_landmark/face_landmark.h"
#include "liveness/liveness.h"
#include "liveness/spoof.h"
#include "qz_sdk.h"

namespace Pellucor {

FaceLandmark* SDK::Impl::getFaceLandmark() {
  return faceLandmark.getOrCreate([] { return new FaceLandmark(); });
}

Liveness* SDK::Impl::getLiveness() {
  return liveness.getOrCreate([this] { return Liveness__create(logger); },
                              [](Liveness* made) { Liveness__destroy(made); });
}

Spoof* SDK::Impl::getSpoof() {
  return spoof.getOrCreate([] { return Spoof__create(); }, [](Spoof* made) { Spoof__destroy(made); });
}

ErrorCode SDK::getFaceLandmarks(const FaceBoxAndLandmarks& face, std::vector<Point<int>>& points) {
  // Refused here rather than left to the image library: a box the detector did not deliver
  // must not end the caller's program.
  cv::Rect crop;
  if (impl->image.empty() || !FaceLandmark::faceCrop(impl->image, face, crop)) return OPERATION_FAILED;
  std::vector<cv::Point_<int>> found;
  impl->getFaceLandmark()->detectByFace(impl->image, face, found);
  points.reserve(points.size() + found.size());
  for (const cv::Point_<int>& p : found) points.push_back(Point<int>{p.x, p.y});
  return SUCCESS;
}

ErrorCode SDK::detectBlink(float& scoreB, float& scoreA) {
  if (impl->image.empty()) return OPERATION_FAILED;
  // A check that scored nothing is a failure: reporting success would hand back stale
  // scores as if they were fresh.
  return Liveness__detectBlink(impl->getLiveness(), impl->image, scoreB, scoreA) == 0 ? OPERATION_FAILED
                                                                                      : SUCCESS;
}

ErrorCode SDK::detectSpoof(SpoofLabel& label, float& score, float threshold) {
  if (impl->image.empty()) return OPERATION_FAILED;
  if (!Spoof__detect(impl->getSpoof(), impl->image, score)) return OPERATION_FAILED;
  label = spoofLabelFor(score, threshold);
  return SUCCESS;
}

}  // namespace Pellucor
