#include "facade/template_rule.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Pellucor {

size_t recognizerTemplateSlots(const std::string& modelName, const ModelOptions& options) {
  if (modelName == "lite") return options.matchSpeedOpt ? 64 : 128;
  if (modelName == "qzv4") return options.matchSpeedOpt ? 125 : 128;
  return 0;
}

bool isRecognizerTemplate(const Faceprint& faceprint) {
  const std::vector<float>& slots = faceprint.featureVector;
  const size_t expected = recognizerTemplateSlots(faceprint.modelName, faceprint.modelOptions);
  if (expected == 0 || slots.size() != expected) return false;

  // Summed in double: no sum of squares of finite floats overflows it, so a huge value
  // shows as a huge length instead of an infinity.
  double sumOfSquares = 0.0;
  if (faceprint.modelOptions.matchSpeedOpt) {
    // Every 16-bit pattern is a value in range; only the length tells a made-up template.
    for (float slot : slots) {
      std::uint32_t bits;
      std::memcpy(&bits, &slot, sizeof bits);
      const double low = static_cast<std::int16_t>(bits & 0xFFFFu) / 32768.0;
      const double high = static_cast<std::int16_t>(bits >> 16) / 32768.0;
      sumOfSquares += low * low + high * high;
    }
  } else {
    for (float value : slots) {
      if (!std::isfinite(value)) return false;
      sumOfSquares += static_cast<double>(value) * value;
    }
  }
  return std::sqrt(sumOfSquares) <= 1.0 + kTemplateLengthTolerance;
}

}  // namespace Pellucor
