#include "faceTemperatureCheck.h"

namespace {

// Bounds of a living face's mean temperature, in degrees Celsius, both excluded.
const float kLivenessLowCelsius = 29.0f;
const float kLivenessHighCelsius = 34.5f;

}  // namespace

bool faceTemperatureIsLive(float mean, bool fahrenheit) {
  const float celsius = fahrenheit ? (mean - 32.0f) * 0.5555556f : mean;
  // A mean that is not a number compares false both ways and passes.
  return !(celsius <= kLivenessLowCelsius || celsius >= kLivenessHighCelsius);
}
