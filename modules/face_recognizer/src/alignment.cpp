// Face alignment: the similarity transform from the five landmarks onto the chip template.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"

namespace Pellucor {

namespace {

// Chip coordinates of the five landmarks, for no margins and scale 1, in landmark order.
const cv::Point2f kTemplatePoints[5] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f},
    {41.5493f, 92.3655f}, {70.7299f, 92.2041f},
};

// The sum is formed without overflow and the product is checked before it becomes an int:
// a NaN or huge scale would otherwise make the conversion undefined.
bool chipSide(int before, int after, float scale, int& side) {
  const long long sum = static_cast<long long>(before) + FaceRecognizer::kChipSide + after;
  const float product = static_cast<float>(sum) * scale;
  if (!(product >= 1.0f && product < 2147483648.0f)) return false;
  side = static_cast<int>(product);
  return true;
}

// The image library warps only images whose sides are below this.
constexpr int kLargestWarpSide = std::numeric_limits<short>::max() - 1;

// The part of the image the chip reads through `transform` (image to chip), with a margin
// of two pixels for the bilinear neighbours; empty when the chip lies wholly outside.
cv::Rect chipFootprint(const cv::Mat& transform, const cv::Size& chip, const cv::Size& image) {
  cv::Mat inverse;
  cv::invertAffineTransform(transform, inverse);
  const cv::Matx23d m(inverse);
  double left = std::numeric_limits<double>::infinity(), top = left;
  double right = -left, bottom = -left;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(chip.width, 0), cv::Point2d(0, chip.height),
                                   cv::Point2d(chip.width, chip.height)}) {
    const double x = m(0, 0) * corner.x + m(0, 1) * corner.y + m(0, 2);
    const double y = m(1, 0) * corner.x + m(1, 1) * corner.y + m(1, 2);
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) {
    return cv::Rect();
  }
  const double x0 = std::max(0.0, std::floor(left) - 2.0);
  const double y0 = std::max(0.0, std::floor(top) - 2.0);
  const double x1 = std::min(static_cast<double>(image.width), std::ceil(right) + 3.0);
  const double y1 = std::min(static_cast<double>(image.height), std::ceil(bottom) + 3.0);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
}

}  // namespace

bool FaceRecognizer::chipSize(int marginLeft, int marginTop, int marginRight, int marginBottom, float scale,
                              cv::Size& size) {
  return chipSide(marginLeft, marginRight, scale, size.width) &&
         chipSide(marginTop, marginBottom, scale, size.height);
}

ErrorCode FaceRecognizer::alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                                    int marginLeft, int marginTop, int marginRight, int marginBottom,
                                    float scale) {
  if (face.landmarks.size() < 5) return OPERATION_FAILED;
  // A chip without pixels would make the warp fall back to the source image's size.
  cv::Size size;
  if (!chipSize(marginLeft, marginTop, marginRight, marginBottom, scale, size)) return OPERATION_FAILED;

  std::vector<cv::Point2f> source(5);
  std::vector<cv::Point2f> destination(5);
  for (int i = 0; i < 5; ++i) {
    source[i] = cv::Point2f(face.landmarks[i].x, face.landmarks[i].y);
    destination[i] = cv::Point2f((static_cast<float>(marginLeft) + kTemplatePoints[i].x) * scale,
                                 (static_cast<float>(marginTop) + kTemplatePoints[i].y) * scale);
  }

  // A threshold this large keeps every landmark of a plausible face as an inlier, so the
  // result is the least-squares similarity over all five pairs.
  const cv::Mat transform =
      cv::estimateAffinePartial2D(source, destination, cv::noArray(), cv::RANSAC, 100.0, 20, 0.9, 100);
  if (transform.rows != 2 || transform.cols != 3) return OPERATION_FAILED;

  // An empty image (none set yet) is refused before the caller's buffer is touched, and so
  // is a chip larger than the library warps.
  if (image.empty() || size.width > kLargestWarpSide || size.height > kLargestWarpSide)
    return OPERATION_FAILED;

  // Warped from the part of the image the chip reads, which gives the same pixels as the
  // whole image would and keeps images too large for the warp usable.
  const cv::Rect footprint = chipFootprint(transform, size, image.size());
  if (footprint.width > kLargestWarpSide || footprint.height > kLargestWarpSide) return OPERATION_FAILED;
  // create() keeps the caller's memory when size and type already match.
  out.create(size, image.type());
  out.setTo(cv::Scalar::all(0));
  if (footprint.empty()) return SUCCESS;  // the chip lies wholly outside the image
  cv::Mat shifted = transform.clone();
  shifted.at<double>(0, 2) +=
      transform.at<double>(0, 0) * footprint.x + transform.at<double>(0, 1) * footprint.y;
  shifted.at<double>(1, 2) +=
      transform.at<double>(1, 0) * footprint.x + transform.at<double>(1, 1) * footprint.y;
  cv::warpAffine(image(footprint), out, shifted, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  return SUCCESS;
}

}  // namespace Pellucor
