// The facade's object and body-pose operations, the padded crop they cut persons with, and
// the getters of the object detector and the pose estimator.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "body_pose/pose_estimator.h"
#include "facade/sdk_impl.h"
#include "objects/object_detector.h"
#include "padded_roi.h"
#include "qz_sdk.h"
#include "util/image/image_budget.h"

cv::Mat getPaddedROI(const cv::Mat& image, int x, int y, int width, int height, cv::Scalar colour) {
  if (width <= 0 || height <= 0) return cv::Mat();
  // 64-bit edges: x + width must not overflow for rectangles far outside the image.
  const std::int64_t right = static_cast<std::int64_t>(x) + width;
  const std::int64_t bottom = static_cast<std::int64_t>(y) + height;
  if (x >= 0 && y >= 0 && right <= image.cols && bottom <= image.rows) {
    return image(cv::Rect(x, y, width, height));
  }

  const std::int64_t padLeft = x < 0 ? -static_cast<std::int64_t>(x) : 0;
  const std::int64_t padTop = y < 0 ? -static_cast<std::int64_t>(y) : 0;
  const std::int64_t padRight = right > image.cols ? right - image.cols : 0;
  const std::int64_t padBottom = bottom > image.rows ? bottom - image.rows : 0;
  const std::int64_t insideWidth = width - padLeft - padRight;
  const std::int64_t insideHeight = height - padTop - padBottom;
  const int type = image.empty() ? CV_8UC3 : image.type();
  if (insideWidth <= 0 || insideHeight <= 0) return cv::Mat(height, width, type, colour);

  // Every border is smaller than the requested size here, so each fits an int.
  cv::Mat padded;
  cv::copyMakeBorder(image(cv::Rect(static_cast<int>(x + padLeft), static_cast<int>(y + padTop),
                                    static_cast<int>(insideWidth), static_cast<int>(insideHeight))),
                     padded, static_cast<int>(padTop), static_cast<int>(padBottom), static_cast<int>(padLeft),
                     static_cast<int>(padRight), cv::BORDER_CONSTANT, colour);
  return padded;
}

namespace Pellucor {

namespace {

// Detector boxes may overhang the image a little; one many times the image's size only
// comes from a nonsensical box and would cost memory without showing a person. Every box
// inside the image is at most the image's size, so this ceiling never refuses one.
constexpr float kLargestBoxPerImageSide = 2.5f;

// The padded crop of a person box in single precision: the box limited to the image's
// right and bottom edges, widened on all sides by 0.3 of that width. False for a box that is
// not finite, has no pixel inside the image or is far larger than the image, and for a crop
// of more pixels than the image budget.
bool personCrop(const BoundingBox& box, int cols, int rows, cv::Rect2f& crop) {
  const float x = box.topLeft.x;
  const float y = box.topLeft.y;
  const float width = std::min(box.width, static_cast<float>(cols) - x);
  const float height = std::min(box.height, static_cast<float>(rows) - y);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return false;
  if (width <= 0.0f || height <= 0.0f || x + width <= 0.0f || y + height <= 0.0f) return false;
  if (width > kLargestBoxPerImageSide * static_cast<float>(cols) ||
      height > kLargestBoxPerImageSide * static_cast<float>(rows)) {
    return false;
  }
  // The margin on both axes comes from the width.
  const float d = static_cast<float>(static_cast<double>(width) * 0.3);
  crop = cv::Rect2f(x - d, y - d, width + (d + d), height + (d + d));
  // A wide, flat box makes a crop far taller than the image (1.6 by 0.6 of its width): held
  // to the image budget, like every image the SDK works on.
  return withinImageBudget(static_cast<std::uint64_t>(crop.width), static_cast<std::uint64_t>(crop.height));
}

// Writes an RGB image as a BGR JPEG. A file that cannot be written is left out silently.
void writeJpeg(const std::string& path, const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  try {
    cv::imwrite(path, bgr);
  } catch (const cv::Exception&) {
  }
}

}  // namespace

ObjectDetector* SDK::Impl::getObjectDetector() {
  return objectDetector.getOrCreate([this] { return new ObjectDetector(options); });
}

PoseEstimator* SDK::Impl::getPoseEstimator() {
  return poseEstimator.getOrCreate([this] { return new PoseEstimator(options); });
}

void SDK::detectObjects(std::vector<BoundingBox>& boxes) {
  boxes.clear();
  if (impl->image.empty()) return;
  impl->getObjectDetector()->detectMobilenetv2(impl->image, boxes);
}

std::string SDK::getObjectLabelString(ObjectLabel label) {
  return impl->getObjectDetector()->getLabelAsString(label);
}

void SDK::estimatePose(const std::vector<BoundingBox>& objects, std::vector<std::vector<Landmark>>& poses) {
  poses.clear();
  const cv::Mat& image = impl->image;
  if (image.empty()) return;
  for (const BoundingBox& object : objects) {
    if (getObjectLabelString(object.label) != "person") continue;
    cv::Rect2f crop;
    cv::Mat person;
    // The crop lies within a few image sides of the image, so its edges fit an int.
    if (personCrop(object, image.cols, image.rows, crop)) {
      person =
          getPaddedROI(image, static_cast<int>(crop.x), static_cast<int>(crop.y),
                       static_cast<int>(crop.width), static_cast<int>(crop.height), cv::Scalar(255, 255, 255))
              .clone();
    }
    if (person.empty()) {
      // Its place in the list stays, so the poses keep lining up with the persons.
      poses.emplace_back();
      continue;
    }
    writeJpeg("tmp.jpg", person);

    // Appended only once estimated: a model that fails to load leaves no entry behind.
    std::vector<Landmark> points;
    impl->getPoseEstimator()->estimate(person, points);
    // The unrounded corner, not the truncated one the crop was cut at: points may sit up
    // to a pixel off the crop's own origin, as callers of this operation have always seen.
    for (Landmark& point : points) {
      point.x += crop.x;
      point.y += crop.y;
    }
    poses.push_back(std::move(points));
  }
}

void SDK::drawPose(std::string name, const std::vector<std::vector<Landmark>>& poses) {
  if (impl->image.empty()) return;
  PoseEstimator* estimator = impl->getPoseEstimator();
  cv::Mat canvas = impl->image.clone();
  for (const std::vector<Landmark>& points : poses) estimator->draw(canvas, points);
  writeJpeg(name + ".jpg", canvas);
}

}  // namespace Pellucor
