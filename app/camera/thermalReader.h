// The latest whole thermal frame from the thermal-capture process's named pipe, and the mean
// and maximum temperature of regions of it in the configured unit, offset included.
#ifndef PELLUCOR_APP_THERMAL_READER_H_
#define PELLUCOR_APP_THERMAL_READER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "camera_geometry.h"
#include "roi.h"
#include "settingsRecord.h"
#include "thermalPipe.h"

class ThermalReader {
 public:
  static constexpr int kWidth = platform::kThermalWidth;
  static constexpr int kHeight = platform::kThermalHeight;

  // `run` going false ends a wait for the pipe or its writer.
  ThermalReader(const std::shared_ptr<spdlog::logger>& logger, float offsetTemperature,
                const SettingsRecord::TemperatureUnit& temperatureUnit, const std::atomic<bool>& run);

  // Replaces the frame with the next whole frame from the pipe, waiting for the pipe and its
  // writer as long as it takes. False, with the frame kept as it was, when the next frame
  // ended short or a stop was requested; an outage is logged once, not per frame.
  bool readThermalFrame();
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
  std::shared_ptr<spdlog::logger> logger;
  float offsetTemperature;
  SettingsRecord::TemperatureUnit temperatureUnit;
  ThermalPipe pipe;
};

#endif  // PELLUCOR_APP_THERMAL_READER_H_
