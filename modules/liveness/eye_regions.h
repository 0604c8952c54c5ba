// The two eye regions of an aligned chip, spanned by the outline points of each eye among
// the 106 landmarks, and the network images cut from them.
#ifndef PELLUCOR_LIVENESS_EYE_REGIONS_H_
#define PELLUCOR_LIVENESS_EYE_REGIONS_H_

#include <vector>

#include <opencv2/core.hpp>

namespace Pellucor {

constexpr int kEyeAFirstPoint = 52;
constexpr int kEyeBFirstPoint = 58;
constexpr int kEyeWidth = 34;
constexpr int kEyeHeight = 26;

// The rectangle spanned by (p[first].x - 3, min(p[first+1].y, p[first+2].y) - 3) and
// (p[first+3].x + 3, min(p[first+4].y, p[first+5].y) + 3), whatever the corners' order.
// `points` holds at least first + 6 points.
cv::Rect eyeRegion(const std::vector<cv::Point_<int>>& points, int first);

// Both eyes cut from the chip, each region resized bilinearly to 34 x 26; eye B mirrored
// left to right. False, outputs untouched, when fewer than 106 points are given or a
// region is empty or not wholly inside the chip.
bool cutEyes(const cv::Mat& chip, const std::vector<cv::Point_<int>>& points, cv::Mat& eyeB, cv::Mat& eyeA);

}  // namespace Pellucor

#endif  // PELLUCOR_LIVENESS_EYE_REGIONS_H_
