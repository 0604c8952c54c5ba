// Analysed frame (canvas 1, turned in corridor mode) -> display canvas -> thermal frame (the
// canvases are those of camera_geometry.h; canvas 2 sits at (xoff, yoff) on canvas 0). The
// arithmetic is kept in the precisions and orders given, since the regions must land on the
// same pixels as on the camera.
#include "coordinateMapping.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "camera_geometry.h"
#include "logging.h"

namespace {

using platform::kThermalHeight;
using platform::kThermalWidth;

// Thermal pixels per canvas-0 pixel, and per canvas-1 pixel (a third of the size); both exact
// in binary.
constexpr double kCanvas0ToThermal = 1.0 / platform::kThermalPixelSide;
constexpr double kCanvas1ToThermal = 3.0 / platform::kThermalPixelSide;

// Half the turned image's width on a canvas's scale, the centre of the turn.
float turnCentre(unsigned int canvas) { return static_cast<float>(platform::canvasSize(canvas).height / 2); }

// Truncation toward zero of a product, through an unsigned 64-bit whole number; negative
// products give 0.
uint64_t toUnsigned(double value) { return value > 0.0 ? static_cast<uint64_t>(value) : 0; }

}  // namespace

CoordinateMapping::CoordinateMapping(std::shared_ptr<spdlog::logger> logger, unsigned int canvasNumber,
                                     int xoff, int yoff, bool corridor)
    : canvasNumber(canvasNumber), xoff(xoff), yoff(yoff), corridor(corridor), logger(std::move(logger)) {}

Pellucor::FaceBoxAndLandmarks CoordinateMapping::toDisplay(const Pellucor::FaceBoxAndLandmarks& face) const {
  Pellucor::FaceBoxAndLandmarks display;
  scaleLandmarks(face, display);
  rotateLandmarks(display);
  translateLandmarks(display);
  return display;
}

void CoordinateMapping::scaleLandmarks(const Pellucor::FaceBoxAndLandmarks& in,
                                       Pellucor::FaceBoxAndLandmarks& out) const {
  if (canvasNumber != 0 && canvasNumber != 2) {
    out = in;
    return;
  }
  const float scale = static_cast<float>(platform::kCanvasSizes[0].width / platform::kCanvasSizes[1].width);
  out.landmarks.resize(in.landmarks.size());
  for (size_t i = 0; i < in.landmarks.size(); ++i) {
    out.landmarks[i].x = in.landmarks[i].x * scale;
    out.landmarks[i].y = in.landmarks[i].y * scale;
  }
  out.topLeft.x = in.topLeft.x * scale;
  out.topLeft.y = in.topLeft.y * scale;
  out.bottomRight.x = in.bottomRight.x * scale;
  out.bottomRight.y = in.bottomRight.y * scale;
  out.score = in.score;
}

void CoordinateMapping::rotateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const {
  if (!corridor) return;
  const float c = turnCentre(canvasNumber);
  const Pellucor::Point<float> oldTopLeft = face.topLeft;
  const Pellucor::Point<float> oldBottomRight = face.bottomRight;
  face.topLeft.x = oldTopLeft.y;
  face.topLeft.y = c - (oldBottomRight.x - c);
  face.bottomRight.x = oldBottomRight.y;
  face.bottomRight.y = c - (oldTopLeft.x - c);
  for (Pellucor::Point<float>& point : face.landmarks) {
    const float x = point.x;
    const float y = point.y;
    point.x = c - (c - y);
    point.y = c - (x - c);
  }
}

void CoordinateMapping::translateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const {
  if (canvasNumber != 2) return;
  const float dx = static_cast<float>(xoff);
  // In corridor mode the turn about the window's centre leaves rows too low against canvas 0
  // by the difference of the two canvases' heights.
  const int turnShift = platform::kCanvasSizes[0].height - platform::kCanvasSizes[2].height;
  auto shiftY = [this, turnShift](float y) {
    return corridor ? y + static_cast<float>(turnShift - yoff) : y - static_cast<float>(yoff);
  };
  face.topLeft.x -= dx;
  face.topLeft.y = shiftY(face.topLeft.y);
  face.bottomRight.x -= dx;
  face.bottomRight.y = shiftY(face.bottomRight.y);
  for (Pellucor::Point<float>& point : face.landmarks) {
    point.x -= dx;
    point.y = shiftY(point.y);
  }
}

bool CoordinateMapping::getEyeDuctROI(const Pellucor::FaceBoxAndLandmarks& face, float yaw, ROI& region) {
  const double wideYaw = static_cast<double>(yaw);
  if (wideYaw < -0.85 || wideYaw > 0.85) return false;
  if (face.landmarks.size() < 2) return false;  // no eyes to place the region at
  // Hysteresis keeps the region from jumping between the eyes while the head turns slightly.
  if (eyeSide && wideYaw < -0.1) {
    eyeSide = false;
  } else if (!eyeSide && wideYaw > 0.1) {
    eyeSide = true;
  }

  const Pellucor::Point<float> eye0 = face.landmarks[0];
  const Pellucor::Point<float> eye1 = face.landmarks[1];
  const float distance = corridor ? eye0.y - eye1.y : eye1.x - eye0.x;
  const uint64_t side = toUnsigned(static_cast<double>(distance) * 0.5714285714285714);
  const uint64_t half = side >> 1;
  const float l = static_cast<float>(side);
  const float h = static_cast<float>(half);

  int left;
  int top;
  int right;
  int bottom;
  if (!corridor && eyeSide) {
    left = static_cast<int>(eye0.x);
    top = static_cast<int>(eye0.y - h);
    right = static_cast<int>(eye0.x + l);
    bottom = static_cast<int>(eye0.y + h);
  } else if (!corridor) {
    left = static_cast<int>(eye1.x - l);
    top = static_cast<int>(eye1.y - h);
    right = static_cast<int>(eye1.x);
    bottom = static_cast<int>(eye1.y + h);
  } else if (eyeSide) {
    left = static_cast<int>(eye0.x - h);
    top = static_cast<int>(eye0.y - l);
    right = static_cast<int>(eye0.x + h);
    bottom = static_cast<int>(eye0.y);
  } else {
    left = static_cast<int>(eye1.x - h);
    top = static_cast<int>(eye1.y);
    right = static_cast<int>(eye1.x + h);
    bottom = static_cast<int>(eye1.y + l);
  }
  region = ROI{left, top, right, bottom};

  if (left < 0 || top < 0 || right < 0 || bottom < 0) return false;
  const int width = platform::canvasSize(canvasNumber).width;
  const int height = platform::canvasSize(canvasNumber).height;
  return left <= width && right <= width && top <= height && bottom <= height;
}

bool CoordinateMapping::convertROItoThermalReference(const ROI& display, ROI& thermal) const {
  ROI mapped;
  if (canvasNumber == 0) {
    mapped.left = static_cast<int>(static_cast<double>(display.left - xoff) * kCanvas0ToThermal);
    mapped.right = static_cast<int>(static_cast<double>(display.right - xoff) * kCanvas0ToThermal);
    mapped.top = static_cast<int>(static_cast<double>(display.top - yoff) * kCanvas0ToThermal);
    mapped.bottom = static_cast<int>(static_cast<double>(display.bottom - yoff) * kCanvas0ToThermal);
  } else if (canvasNumber == 1) {
    const double third = 0.3333333333333333;  // bits 0x3FD5555555555555
    auto x = [&](int edge) {
      return static_cast<int>(std::fma(-static_cast<double>(xoff), third, edge) * kCanvas1ToThermal);
    };
    auto y = [&](int edge) {
      return static_cast<int>(std::fma(-static_cast<double>(yoff), third, edge) * kCanvas1ToThermal);
    };
    mapped.left = x(display.left);
    mapped.right = x(display.right);
    mapped.top = y(display.top);
    mapped.bottom = y(display.bottom);
  } else if (canvasNumber == 2) {
    mapped.left = display.left / platform::kThermalPixelSide;
    mapped.right = display.right / platform::kThermalPixelSide;
    mapped.top = display.top / platform::kThermalPixelSide;
    mapped.bottom = display.bottom / platform::kThermalPixelSide;
  } else {
    logAndThrow(logger, "Unsupported canvas number");
  }
  thermal = mapped;
  return thermal.left >= 0 && thermal.top >= 0 && thermal.right <= kThermalWidth &&
         thermal.bottom <= kThermalHeight;
}

bool CoordinateMapping::adjustROI(ROI& region) {
  if (region.left > kThermalWidth - 1 || region.top > kThermalHeight - 1 || region.right <= 0 ||
      region.bottom <= 0)
    return false;
  if (region.right > kThermalWidth) region.right = kThermalWidth;
  if (region.bottom > kThermalHeight) region.bottom = kThermalHeight;
  if (region.top < 0) region.top = 0;
  if (region.left < 0) region.left = 0;
  return true;
}
