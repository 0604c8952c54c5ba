// 106 dense facial points from the embedded landmark network, either on an image that one
// face fills (the blink check's aligned chip) or on a face box in a larger image.
#ifndef PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_H_
#define PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_H_

#include <vector>

#include <opencv2/core.hpp>

#include "qz_sdk_types.h"

namespace Pellucor {

class FaceLandmark {
 public:
  struct Impl;

  FaceLandmark();
  ~FaceLandmark();

  FaceLandmark(const FaceLandmark&) = delete;
  FaceLandmark& operator=(const FaceLandmark&) = delete;

  // `image`: 8-bit, three channels, fed to the network in its own channel order. `points`
  // is emptied and receives the 106 points in pixels of `image` (none when the network
  // yields fewer values). Always 0; throws cv::Exception for an empty image or another type.
  int detect(const cv::Mat& image, std::vector<cv::Point_<int>>& points);

  // Uses only the face's corners. Always 0; throws cv::Exception when faceCrop refuses the
  // box.
  int detectByFace(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                   std::vector<cv::Point_<int>>& points);

  // The crop that detectByFace reads: the box's corners rounded half to even. False when
  // it does not lie inside the image, has no pixel in one direction or its longer side is
  // under 3 pixels (nothing would be left after the shrink to a third), and when the square
  // of its longer side holds more pixels than an image may (util/image/image_budget.h).
  static bool faceCrop(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Rect& crop);

  Impl* impl;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_LANDMARK_FACE_LANDMARK_H_
