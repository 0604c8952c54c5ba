// Choice of the largest face among detections, shared by the facade's largest-face
// operations. Not installed.
#ifndef PELLUCOR_LARGEST_FACE_H_
#define PELLUCOR_LARGEST_FACE_H_

#include <vector>

#include "qz_sdk_types.h"

namespace Pellucor {

// The widest face (bottomRight.x - topLeft.x) of `faces`, which the detector lists by
// descending score; among equally wide faces the earliest. Null when `faces` is empty.
inline const FaceBoxAndLandmarks* widestFace(const std::vector<FaceBoxAndLandmarks>& faces) {
  const FaceBoxAndLandmarks* widest = nullptr;
  for (const FaceBoxAndLandmarks& face : faces) {
    if (widest == nullptr ||
        face.bottomRight.x - face.topLeft.x > widest->bottomRight.x - widest->topLeft.x) {
      widest = &face;
    }
  }
  return widest;
}

}  // namespace Pellucor

#endif  // PELLUCOR_LARGEST_FACE_H_
