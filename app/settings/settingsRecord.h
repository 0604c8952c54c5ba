// The typed settings of one run, as the store converts them, and the temperature unit. Kept
// apart from the store so that what only reads the settings does not see leveldb.
#ifndef PELLUCOR_APP_SETTINGS_RECORD_H_
#define PELLUCOR_APP_SETTINGS_RECORD_H_

#include <cstdint>
#include <string>

#include "qz_sdk_types.h"

// DbManager derives from it, so that the names read DbManager::Config and
// DbManager::TemperatureUnit wherever the store is at hand.
struct SettingsRecord {
  enum TemperatureUnit : std::int32_t { CELSIUS = 0, FAHRENHEIT = 1 };

  struct Config {
    Pellucor::FaceDetectionFilter faceDetectionFilter;
    Pellucor::FaceDetectionMode faceDetectionMode;
    TemperatureUnit temperatureUnit;
    float offsetTemperature;
    int frameCount;
    int smallestFaceHeight;
    int streamNumber;
    int websocketPort;
    bool drawTemperature = true;
    bool drawMask = true;
    std::string displayText;
    int displayTextColor;
    bool corridor = false;
    bool livenessCheck = false;
  };
};

#endif  // PELLUCOR_APP_SETTINGS_RECORD_H_
