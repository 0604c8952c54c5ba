// The chip quality score's curve: a logistic on the natural logarithm of the ratio of the
// kept low-frequency detail to the chip's constant component.
#ifndef PELLUCOR_FACE_RECOGNIZER_IMAGE_QUALITY_H_
#define PELLUCOR_FACE_RECOGNIZER_IMAGE_QUALITY_H_

namespace Pellucor {

// Every step in single precision; 0.5 at a ratio of e^3.6162593 (about 37.2), not a number
// when the ratio is not.
float qualityFromDetailRatio(float ratio);

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_RECOGNIZER_IMAGE_QUALITY_H_
