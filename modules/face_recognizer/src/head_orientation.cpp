// Head orientation from four facial points with a perspective-three-point solve.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "face_recognizer/src/face_recognizer.h"

namespace Pellucor {

namespace {

// True when the points can pin a pose: all finite, and no three of them on one line (two
// that coincide make every triple through them a line). The solver cannot be trusted to
// refuse such sets itself: its AArch64 build reports success for four coincident points.
bool spansAPlane(const std::vector<cv::Point2f>& points) {
  for (const cv::Point2f& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  // |u x v| = |u| |v| sin(angle): a triple counts as a line when the sine of its angle,
  // scaled by how short one side is against the other, is below this.
  constexpr double kLineTolerance = 1e-3;
  const std::size_t n = points.size();
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      for (std::size_t c = b + 1; c < n; ++c) {
        const cv::Point2d u = cv::Point2d(points[b]) - cv::Point2d(points[a]);
        const cv::Point2d v = cv::Point2d(points[c]) - cv::Point2d(points[a]);
        const double longest = std::max(u.dot(u), v.dot(v));
        if (std::fabs(u.cross(v)) <= kLineTolerance * longest) return false;
      }
    }
  }
  return true;
}

}  // namespace

ErrorCode FaceRecognizer::estimateHeadOrientation(const FaceBoxAndLandmarks& face, int imageWidth,
                                                  int imageHeight, float& yaw, float& pitch,
                                                  float& roll) const {
  if (face.landmarks.size() < 5) return OPERATION_FAILED;
  // Head model in model units: both eyes, the nose tip and the mouth centre.
  const std::vector<cv::Point3f> model = {
      {0.f, 0.f, 0.f}, {66.f, 0.f, 0.f}, {33.f, 35.f, 35.f}, {33.f, 65.f, 0.f}};
  const auto& l = face.landmarks;
  const float mouthX = static_cast<float>(static_cast<double>(l[3].x + l[4].x) * 0.5);
  const float mouthY = static_cast<float>(static_cast<double>(l[3].y + l[4].y) * 0.5);
  const std::vector<cv::Point2f> imagePoints = {
      {l[0].x, l[0].y}, {l[1].x, l[1].y}, {l[2].x, l[2].y}, {mouthX, mouthY}};
  if (!spansAPlane(imagePoints)) return OPERATION_FAILED;

  // Focal length = image width for both axes; the height only moves the principal point.
  const double w = static_cast<double>(imageWidth);
  const double h = static_cast<double>(imageHeight);
  const cv::Matx33d intrinsics(w, 0.0, w / 2.0, 0.0, w, h / 2.0, 0.0, 0.0, 1.0);

  // Single-precision outputs make the solver hand back single-precision values.
  cv::Mat rotation = cv::Mat::zeros(1, 3, CV_32F);
  cv::Mat translation = cv::Mat::zeros(1, 3, CV_32F);
  bool solved = false;
  try {
    solved = cv::solvePnP(model, imagePoints, intrinsics, cv::noArray(), rotation, translation, false,
                          cv::SOLVEPNP_P3P);
  } catch (const cv::Exception&) {
    solved = false;
  }
  if (!solved) return OPERATION_FAILED;

  cv::Mat angles;
  rotation.reshape(1, 1).convertTo(angles, CV_32F);
  if (angles.total() < 3) return OPERATION_FAILED;
  cv::Mat shift;
  translation.reshape(1, 1).convertTo(shift, CV_32F);
  if (!cv::checkRange(angles) || !cv::checkRange(shift)) return OPERATION_FAILED;
  pitch = angles.at<float>(0);
  yaw = angles.at<float>(1);
  roll = angles.at<float>(2);
  return SUCCESS;
}

}  // namespace Pellucor
