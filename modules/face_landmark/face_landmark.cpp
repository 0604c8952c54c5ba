/*
 * Runs the embedded 106-point landmark network, either on a whole image or on a face box cut from
 * a larger one. detect resizes the image to the 112 x 112 input, normalises it and turns the
 * output fractions into pixels. detectByFace checks and rounds the box with faceCrop, pads the
 * crop to a black square and shrinks it to a third. It then runs detect and maps the points back
 * by a factor of 3 plus the box's top-left corner. Network values pass through truncated, so
 * non-finite or huge outputs stay defined.
 */
#include "face_landmark/face_landmark.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "face_landmark/face_landmark_impl.h"
#include "util/image/image_budget.h"

namespace Pellucor {

namespace {

// Truncation toward zero that stays defined for NaN and for values beyond int: a network
// output is not trusted to be finite.
int truncated(float value) {
  // 2147483520 is the largest float below 2^31, so from there upward the result saturates, and the
  // cast below only sees values that fit an int.
  if (std::isnan(value)) return 0;
  if (value >= 2147483520.0f) return INT_MAX;
  if (value <= -2147483520.0f) return INT_MIN;
  return static_cast<int>(value);
}

// Corners beyond this cannot lie inside any image, and their rounding fits an int.
constexpr float kCornerLimit = 1048576.0f;

bool roundedCorner(float value, int& rounded) {
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(std::fabs(value) < kCornerLimit)) return false;
  // Example: 10.5 rounds to 10 and 11.5 to 12.
  rounded = static_cast<int>(std::nearbyint(value));  // the default mode rounds halves to even
  return true;
}

}  // namespace

FaceLandmark::FaceLandmark() : impl(new Impl) {
  impl->net = new ncnn::Net;
  // Not checked: a network that failed to load yields no output, hence no points.
  impl->net->load_param_mem(reinterpret_cast<const char*>(fl_param), fl_param_len);
  impl->net->load_model(fl_bin, fl_bin_len);
}

FaceLandmark::~FaceLandmark() {
  // The network lives behind impl, so it is cleared and freed before impl itself.
  impl->net->clear();
  delete impl->net;
  delete impl;
}

int FaceLandmark::detect(const cv::Mat& image, std::vector<cv::Point_<int>>& points) {
  // Emptied first, so every early return leaves no points.
  points.clear();
  CV_Assert(!image.empty() && image.type() == CV_8UC3);
  ncnn::Extractor extractor = impl->net->create_extractor();
  ncnn::Mat output;
  if (extractor.input("data", impl->networkInput(image)) != 0 || extractor.extract("bn6_3", output) != 0)
    return 0;
  // pointsFromOutput reads 2 x 106 = 212 values, so a smaller output leaves `points` empty.
  if (static_cast<size_t>(output.w) * output.h * output.c < 2 * Impl::kPointCount) return 0;
  Impl::pointsFromOutput(output, image.cols, image.rows, points);
  return 0;
}

bool FaceLandmark::faceCrop(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Rect& crop) {
  int x0, y0, x1, y1;
  if (!roundedCorner(face.topLeft.x, x0) || !roundedCorner(face.topLeft.y, y0) ||
      !roundedCorner(face.bottomRight.x, x1) || !roundedCorner(face.bottomRight.y, y1)) {
    return false;
  }
  // min and abs accept the corners in either order. Example: (10.5, 20.5) and (40.5, 60.5) round
  // to 10, 20, 40 and 60, giving a crop at (10, 20) of 30 x 40.
  const cv::Rect rect(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
  if (rect.width < 1 || rect.height < 1 || std::max(rect.width, rect.height) < 3) return false;
  // The network image starts as a square of the longer side; past the budget it would take
  // memory no face in an image within the budget needs.
  const auto side = static_cast<std::uint64_t>(std::max(rect.width, rect.height));
  if (!withinImageBudget(side, side)) return false;
  // Each corner is below 2^20 in size, so rect.x + rect.width cannot overflow.
  if (rect.x < 0 || rect.y < 0 || rect.x + rect.width > image.cols || rect.y + rect.height > image.rows) {
    return false;
  }
  crop = rect;
  return true;
}

int FaceLandmark::detectByFace(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                               std::vector<cv::Point_<int>>& points) {
  points.clear();
  cv::Rect crop;
  if (!faceCrop(image, face, crop)) CV_Error(cv::Error::StsOutOfRange, "face box outside the image");
  std::vector<cv::Point_<int>> found;
  // The points come back in pixels of the shrunk square, not of the crop.
  detect(Impl::shrunkSquare(image(crop)), found);
  Impl::mapBack(found, face.topLeft, points);
  return 0;
}

ncnn::Mat FaceLandmark::Impl::networkInput(const cv::Mat& image) const {
  ncnn::Mat input = ncnn::Mat::from_pixels_resize(image.data, ncnn::Mat::PIXEL_RGB, image.cols, image.rows,
                                                  static_cast<int>(image.step[0]), kInputSide, kInputSide);
  input.substract_mean_normalize(mean, norm);
  return input;
}

cv::Mat FaceLandmark::Impl::getSquareImage(const cv::Mat& image, int side) {
  cv::Mat square = cv::Mat::zeros(side, side, image.type());
  int width = side;
  int height = side;
  // The longer side fills `side`, and the other is scaled by side / longer and truncated: a 30 x
  // 40 image in a side of 40 gives width 30 and height 40.
  if (image.cols >= image.rows) {
    height =
        truncated(static_cast<float>(side) / static_cast<float>(image.cols) * static_cast<float>(image.rows));
  } else {
    width =
        truncated(static_cast<float>(side) / static_cast<float>(image.rows) * static_cast<float>(image.cols));
  }
  // Resizing into this view of `square` writes its top-left region, and the rest stays zero.
  cv::Mat area = square(cv::Rect(0, 0, width, height));
  cv::resize(image, area, area.size(), 0, 0, cv::INTER_LINEAR);
  return square;
}

cv::Mat FaceLandmark::Impl::shrunkSquare(const cv::Mat& crop) {
  const int side = std::max(crop.cols, crop.rows);
  cv::Mat shrunk;
  // A 40 x 40 square shrinks to 13 x 13.
  cv::resize(getSquareImage(crop, side), shrunk, cv::Size(side / 3, side / 3), 0, 0, cv::INTER_LINEAR);
  return shrunk;
}

void FaceLandmark::Impl::pointsFromOutput(const float* output, int cols, int rows,
                                          std::vector<cv::Point_<int>>& points) {
  points.clear();
  points.reserve(kPointCount);
  for (int i = 0; i < kPointCount; ++i) {
    // fabs folds negative outputs onto positive positions.
    const float x = std::fabs(output[2 * i] * static_cast<float>(cols));
    const float y = std::fabs(output[2 * i + 1] * static_cast<float>(rows));
    points.emplace_back(truncated(x), truncated(y));
  }
}

void FaceLandmark::Impl::mapBack(const std::vector<cv::Point_<int>>& found, const Point<float>& topLeft,
                                 std::vector<cv::Point_<int>>& points) {
  points.clear();
  points.reserve(found.size());
  for (const cv::Point_<int>& p : found) {
    // 3LL keeps the multiplication out of int overflow before the float conversion.
    points.emplace_back(truncated(static_cast<float>(3LL * p.x) + topLeft.x),
                        truncated(static_cast<float>(3LL * p.y) + topLeft.y));
  }
}

}  // namespace Pellucor
