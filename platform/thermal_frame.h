// Thermal frames as the camera's thermal-capture process delivers them: 160 x 120 values,
// row-major, unsigned 16-bit little-endian, in hundredths of a kelvin.
#ifndef PELLUCOR_PLATFORM_THERMAL_FRAME_H_
#define PELLUCOR_PLATFORM_THERMAL_FRAME_H_

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "camera_config.h"
#include "camera_geometry.h"
#include "scene.h"

namespace platform {

constexpr size_t kThermalFrameBytes = kThermalWidth * kThermalHeight * 2;

using ThermalFrame = std::array<uint16_t, kThermalWidth * kThermalHeight>;

// Hundredths of a kelvin, rounded and held inside 0..65535.
uint16_t thermalValue(double celsius);

// A canvas-0 point in thermal pixels: (p - window offset) / 8.
cv::Point2d canvas0ToThermal(cv::Point2d p, const CameraConfig& camera);

// Background everywhere, face skin over each face's box (an ellipse inside it) and at each
// inner eye corner a 3 x 3 spot at exactly the eye-corner temperature; `noise` (degrees
// Celsius, standard deviation) is added everywhere but on the spots, and never lifts a pixel
// to the spot temperature, so a region's maximum over a spot is the truth.
ThermalFrame synthesizeThermalFrame(const std::vector<FaceTruth>& canvas0Faces, double backgroundCelsius,
                                    double noise, const CameraConfig& camera, std::mt19937& random);

// The frame's bytes in pipe order (little-endian on every host).
std::vector<uint8_t> thermalBytes(const ThermalFrame& frame);

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_THERMAL_FRAME_H_
