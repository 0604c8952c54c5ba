#include "face_recognizer/src/template_packing.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Pellucor {

std::int16_t quantizeTemplateValue(float v) {
  const float scaled = v * 32768.0f;
  long rounded = std::lround(scaled);
  // A unit vector may hold exactly 1.0 (32768), one past the 16-bit range: it saturates
  // instead of wrapping to -32768, which would flip the value's sign.
  if (rounded > std::numeric_limits<std::int16_t>::max()) rounded = std::numeric_limits<std::int16_t>::max();
  if (rounded < std::numeric_limits<std::int16_t>::min()) rounded = std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(rounded);
}

void packTemplate(std::vector<float>& values) {
  if (values.empty()) return;
  const size_t n = values.size();
  // An odd count keeps its last value in a slot whose high half is zero.
  std::vector<unsigned char> bytes((n * 2 + 3) / 4 * 4, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto q = static_cast<std::uint16_t>(quantizeTemplateValue(values[i]));
    bytes[2 * i] = static_cast<unsigned char>(q & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(q >> 8);
  }
  values.assign(bytes.size() / 4, 0.0f);
  std::memcpy(values.data(), bytes.data(), bytes.size());
}

}  // namespace Pellucor
