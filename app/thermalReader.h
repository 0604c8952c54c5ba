// The latest thermal frame from the thermal-capture process's named pipe, and the mean and
// maximum temperature of regions of it in the configured unit, offset included.
#ifndef PELLUCOR_APP_THERMAL_READER_H_
#define PELLUCOR_APP_THERMAL_READER_H_

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "camera_geometry.h"
#include "dbManager.h"
#include "roi.h"

class ThermalReader {
 public:
  static constexpr int kWidth = platform::kThermalWidth;
  static constexpr int kHeight = platform::kThermalHeight;

  ThermalReader(const std::shared_ptr<spdlog::logger>& logger, float offsetTemperature,
                const DbManager::TemperatureUnit& temperatureUnit);

  // Replaces the frame with what one read of the pipe delivers; bytes it does not deliver
  // keep their earlier values. Blocks until the writer opens the pipe and sends.
  void readThermalFrame();
  // NaN for an empty region. Regions are in thermal pixels, `right` and `bottom` exclusive,
  // inside the frame.
  float getAvgTempInRegion(const ROI& region);
  // Starts from 0 degrees Celsius, so an empty or all-freezing region yields 0 C converted.
  float getMaxTempInRegion(const ROI& region);
  float getMaxTempInFrame();
  std::string getUnitStr();

 private:
  float toUnit(float celsius) const;

  std::string fifoPath;
  // Pipe layout: little-endian values, which is this machine's order too.
  uint16_t frame[kWidth * kHeight];
  const std::shared_ptr<spdlog::logger>& logger;
  float offsetTemperature;
  DbManager::TemperatureUnit temperatureUnit;
};

#endif  // PELLUCOR_APP_THERMAL_READER_H_
