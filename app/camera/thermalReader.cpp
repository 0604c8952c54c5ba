#include "thermalReader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "device_paths.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame is read straight from the pipe's little-endian bytes");

namespace {

// Single-precision constants with these exact bit patterns.
float floatBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
const float kHundredth = floatBits(0x3C23D70A);             // nearest float to 0.01
const float kAbsoluteZeroCelsius = floatBits(0xC3889333);   // nearest float to -273.15
const float kFahrenheitPerCelsius = floatBits(0x3FE66667);  // one ulp above the float nearest 1.8

float celsiusOf(uint16_t value) {
  return std::fma(static_cast<float>(value), kHundredth, kAbsoluteZeroCelsius);
}

}  // namespace

ThermalReader::ThermalReader(const std::shared_ptr<spdlog::logger>& logger, float offsetTemperature,
                             const SettingsRecord::TemperatureUnit& temperatureUnit,
                             const std::atomic<bool>& run)
    : fifoPath(platform::thermalFifo()),
      logger(logger),
      offsetTemperature(offsetTemperature),
      temperatureUnit(temperatureUnit),
      pipe(fifoPath, sizeof(frame), run, this->logger) {
  // What the frame holds before the first whole frame is ours to choose: 0 K, far below any
  // region's 0 C starting maximum, so an unread frame never looks like a person.
  std::memset(frame, 0, sizeof(frame));
}

bool ThermalReader::readThermalFrame() { return pipe.readFrame(frame); }

float ThermalReader::toUnit(float celsius) const {
  float value = celsius;
  if (temperatureUnit != SettingsRecord::CELSIUS) value = std::fma(value, kFahrenheitPerCelsius, 32.0f);
  return value + offsetTemperature;
}

float ThermalReader::getAvgTempInRegion(const ROI& region) {
  float sum = 0.0f;
  int count = 0;
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) {
      sum += celsiusOf(frame[y * kWidth + x]);
      ++count;
    }
  }
  const float mean = count == 0 ? std::numeric_limits<float>::quiet_NaN() : sum / static_cast<float>(count);
  return toUnit(mean);
}

float ThermalReader::getMaxTempInRegion(const ROI& region) {
  float maximum = 0.0f;
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) {
      const float celsius = celsiusOf(frame[y * kWidth + x]);
      if (celsius > maximum) maximum = celsius;
    }
  }
  return toUnit(maximum);
}

float ThermalReader::getMaxTempInFrame() { return getMaxTempInRegion(ROI{0, 0, kWidth, kHeight}); }

std::string ThermalReader::getUnitStr() { return temperatureUnit == SettingsRecord::CELSIUS ? "C" : "F"; }
