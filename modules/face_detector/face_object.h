// One face proposal of the detector, in pixels of the analysed image: 15 floats.
#ifndef PELLUCOR_FACE_DETECTOR_FACE_OBJECT_H_
#define PELLUCOR_FACE_DETECTOR_FACE_OBJECT_H_

#include <opencv2/core/types.hpp>

namespace Pellucor {

struct FaceObject {
  cv::Rect_<float> rect;
  // Eye on the image's left, eye on the right, nose tip, left and right mouth corner.
  cv::Point2f landmarks[5];
  float score;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_DETECTOR_FACE_OBJECT_H_
