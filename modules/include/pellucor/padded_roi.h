// Cuts a rectangle out of an image, filling whatever part of it lies outside the image with
// a colour. Belongs to the SDK's public interface beside qz_sdk.h.
#ifndef PELLUCOR_PADDED_ROI_H_
#define PELLUCOR_PADDED_ROI_H_

#include <opencv2/core.hpp>

// Inside the image: a view sharing the image's pixels. Otherwise a new image of width x
// height with the in-image part surrounded by `colour` (all colour when no part is inside).
// A width or height of 0 or less gives an empty image.
cv::Mat getPaddedROI(const cv::Mat& image, int x, int y, int width, int height, cv::Scalar colour);

namespace Pellucor {
// Reachable as Pellucor::getPaddedROI as well.
using ::getPaddedROI;
}  // namespace Pellucor

#endif  // PELLUCOR_PADDED_ROI_H_
