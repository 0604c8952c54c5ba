// Packing of unit-length template values into 16-bit integers, two per float slot.
#ifndef PELLUCOR_FACE_RECOGNIZER_TEMPLATE_PACKING_H_
#define PELLUCOR_FACE_RECOGNIZER_TEMPLATE_PACKING_H_

#include <cstdint>
#include <vector>

namespace Pellucor {

// round(v * 32768) with halves away from zero, the product in single precision.
std::int16_t quantizeTemplateValue(float v);

// Replaces `values` (n floats within -1 .. 1) by n / 2 float slots whose bytes are the n
// 16-bit integers, little-endian: slot k holds value 2k in its low and 2k + 1 in its high
// half. The slots are bit containers, never numbers.
void packTemplate(std::vector<float>& values);

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_RECOGNIZER_TEMPLATE_PACKING_H_
