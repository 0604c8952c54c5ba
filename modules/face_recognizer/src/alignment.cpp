// Face alignment: the similarity transform from the five landmarks onto the chip template.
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
  const long long sum = static_cast<long long>(before) + 112 + after;
  const float product = static_cast<float>(sum) * scale;
  if (!(product >= 1.0f && product < 2147483648.0f)) return false;
  side = static_cast<int>(product);
  return true;
}

}  // namespace

bool FaceRecognizer::chipSize(int marginLeft, int marginTop, int marginRight, int marginBottom, float scale,
                              cv::Size& size) {
  return chipSide(marginLeft, marginRight, scale, size.width) && chipSide(marginTop, marginBottom, scale, size.height);
}

ErrorCode FaceRecognizer::alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                                    int marginLeft, int marginTop, int marginRight, int marginBottom,
                                    float scale) const {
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

  // An empty image is refused before the caller's buffer is touched.
  CV_Assert(!image.empty());
  // create() keeps the caller's memory when size and type already match.
  out.create(size, image.type());
  out.setTo(cv::Scalar::all(0));
  cv::warpAffine(image, out, transform, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return SUCCESS;
}

}  // namespace Pellucor
