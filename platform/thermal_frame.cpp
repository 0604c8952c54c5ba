/*
 * Paints a Celsius image with the background, one warm head ellipse per labelled face and 3 x 3
 * eye-corner spots, then adds noise off the spots and converts each pixel to hundredths of a
 * kelvin; thermalBytes then lays the values out low byte first.
 */
#include "thermal_frame.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace platform {
namespace {

constexpr double kHeadScale = 1.45;

}  // namespace

uint16_t thermalValue(double celsius) {
  // Example: 36.85 °C gives (36.85 + 273.15) * 100 = 31000.
  const double value = std::round((celsius + 273.15) * 100.0);
  // Colder than -273.15 °C gives 0, above about 382 °C gives 65535, so the cast never overflows.
  return static_cast<uint16_t>(std::clamp(value, 0.0, 65535.0));
}

cv::Point2d canvas0ToThermal(cv::Point2d p, const CameraConfig& camera) {
  return {(p.x - camera.xoff) / kThermalPixelSide, (p.y - camera.yoff) / kThermalPixelSide};
}

ThermalFrame synthesizeThermalFrame(const std::vector<FaceTruth>& canvas0Faces, double backgroundCelsius,
                                    double noise, const CameraConfig& camera, std::mt19937& random) {
  cv::Mat celsius(kThermalHeight, kThermalWidth, CV_64F, cv::Scalar(backgroundCelsius));
  cv::Mat spot(kThermalHeight, kThermalWidth, CV_8U, cv::Scalar(0));
  double hottestSpot = -1e9;
  for (const FaceTruth& face : canvas0Faces) {
    const cv::Point2d a = canvas0ToThermal(face.box.tl(), camera);
    const cv::Point2d b = canvas0ToThermal(face.box.br(), camera);
    const cv::Point centre(static_cast<int>(std::lround((a.x + b.x) / 2)),
                           static_cast<int>(std::lround((a.y + b.y) / 2)));
    // The labelled box is a tight face box; the warm head around it reaches past its corners
    // (an ellipse through a box's corners has sqrt(2) times its half-sides). A detector's box
    // is looser than the label, so the mean skin temperature inside it stays near the skin's.
    const cv::Size axes(std::max(1, static_cast<int>(std::lround(kHeadScale * (b.x - a.x) / 2))),
                        std::max(1, static_cast<int>(std::lround(kHeadScale * (b.y - a.y) / 2))));
    cv::ellipse(celsius, centre, axes, 0, 0, 360, cv::Scalar(face.skinTemperature), cv::FILLED);
    for (const cv::Point2d& corner : face.innerCorners) {
      const cv::Point2d t = canvas0ToThermal(corner, camera);
      // floor rather than truncation sends a point just left of or above the window to -1, where
      // the bounds check drops it instead of drawing it at column 0.
      const int cx = static_cast<int>(std::floor(t.x));
      const int cy = static_cast<int>(std::floor(t.y));
      for (int y = cy - 1; y <= cy + 1; ++y) {
        for (int x = cx - 1; x <= cx + 1; ++x) {
          if (x < 0 || y < 0 || x >= kThermalWidth || y >= kThermalHeight) continue;
          celsius.at<double>(y, x) = face.eyeCornerTemperature;
          spot.at<uint8_t>(y, x) = 1;
        }
      }
      hottestSpot = std::max(hottestSpot, face.eyeCornerTemperature);
    }
  }
  std::normal_distribution<double> jitter(0.0, noise > 0 ? noise : 1.0);
  ThermalFrame frame{};
  for (int y = 0; y < kThermalHeight; ++y) {
    for (int x = 0; x < kThermalWidth; ++x) {
      double value = celsius.at<double>(y, x);
      if (!spot.at<uint8_t>(y, x) && noise > 0) {
        const double base = value;
        value += jitter(random);
        // With no spots hottestSpot stays at -1e9, base is never below it and nothing is capped.
        if (base < hottestSpot) value = std::min(value, hottestSpot - 0.02);
      }
      frame[static_cast<size_t>(y * kThermalWidth + x)] = thermalValue(value);
    }
  }
  return frame;
}

std::vector<uint8_t> thermalBytes(const ThermalFrame& frame) {
  std::vector<uint8_t> bytes(kThermalFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(frame[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(frame[i] >> 8);
  }
  return bytes;
}

}  // namespace platform
