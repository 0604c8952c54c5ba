#include "liveness/eye_regions.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace Pellucor {

namespace {
constexpr int kLandmarkCount = 106;
constexpr int kMargin = 3;

bool isInside(const cv::Rect& region, const cv::Rect& chip) {
  return !region.empty() && (region & chip) == region;
}
}  // namespace

cv::Rect eyeRegion(const std::vector<cv::Point_<int>>& points, int first) {
  const cv::Point corner1(points[first].x - kMargin,
                          std::min(points[first + 1].y, points[first + 2].y) - kMargin);
  const cv::Point corner2(points[first + 3].x + kMargin,
                          std::min(points[first + 4].y, points[first + 5].y) + kMargin);
  return cv::Rect(corner1, corner2);  // spans from the smaller to the larger coordinates
}

bool cutEyes(const cv::Mat& chip, const std::vector<cv::Point_<int>>& points, cv::Mat& eyeB, cv::Mat& eyeA) {
  if (points.size() < kLandmarkCount) return false;
  const cv::Rect inside(0, 0, chip.cols, chip.rows);
  const cv::Rect regionA = eyeRegion(points, kEyeAFirstPoint);
  const cv::Rect regionB = eyeRegion(points, kEyeBFirstPoint);
  // A region cut short by the chip's edge would be stretched into an eye the network never
  // saw: its score would mean nothing.
  if (!isInside(regionA, inside) || !isInside(regionB, inside)) return false;
  const cv::Size size(kEyeWidth, kEyeHeight);
  cv::Mat a, b;
  cv::resize(chip(regionA), a, size, 0, 0, cv::INTER_LINEAR);
  cv::resize(chip(regionB), b, size, 0, 0, cv::INTER_LINEAR);
  cv::flip(b, eyeB, 1);
  eyeA = a;
  return true;
}

}  // namespace Pellucor
