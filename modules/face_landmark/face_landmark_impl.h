// The landmark detector's network and input normalisation, and the steps of detectByFace
// that tests check one by one. Not installed.
#ifndef PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_IMPL_H_
#define PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_IMPL_H_

#include <vector>

#include <opencv2/core.hpp>

#include "face_landmark/face_landmark.h"
#include "net.h"

namespace Pellucor {

struct FaceLandmark::Impl {
  static constexpr int kInputSide = 112;
  static constexpr int kPointCount = 106;

  ncnn::Net* net;
  float mean[3] = {127.5f, 127.5f, 127.5f};
  float norm[3] = {0.0078125f, 0.0078125f, 0.0078125f};

  // The network's input: `image` resized bilinearly to 112 x 112, channels in its own
  // order, each value (v - mean) x norm.
  ncnn::Mat networkInput(const cv::Mat& image) const;

  // A side x side black image with `image` resized into its top-left corner, aspect ratio
  // kept: the right or bottom strip stays black.
  static cv::Mat getSquareImage(const cv::Mat& image, int side);

  // The network image of a face crop: its black-padded square shrunk to a third of the
  // square's side (integer division), so positions on it scale back by exactly 3.
  static cv::Mat shrunkSquare(const cv::Mat& crop);

  // Network output (pairs of fractions) to pixels of a cols x rows image: absolute values,
  // truncated toward zero. `points` receives kPointCount points.
  static void pointsFromOutput(const float* output, int cols, int rows, std::vector<cv::Point_<int>>& points);

  // Shrunk-image positions back to the full image, from the unrounded top-left corner.
  static void mapBack(const std::vector<cv::Point_<int>>& found, const Point<float>& topLeft,
                      std::vector<cv::Point_<int>>& points);
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_IMPL_H_
