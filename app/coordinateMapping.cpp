// FrameGrabber's coordinate mapping: analysed frame (canvas 1, turned in corridor mode) ->
// display canvas -> thermal frame. Canvas 0 is 1920 x 1080, canvas 1 the same picture at a
// third, canvas 2 the 1280 x 960 window of canvas 0 at (xoff, yoff) that the thermal frame
// covers at one thermal pixel per 8 x 8. The arithmetic is kept in the precisions and
// orders given, since the regions must land on the same pixels as on the camera.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "frameGrabber.h"

namespace {

constexpr int kThermalWidth = 160;
constexpr int kThermalHeight = 120;

// Truncation toward zero of a product, through an unsigned 64-bit whole number; negative
// products give 0.
uint64_t toUnsigned(double value) { return value > 0.0 ? static_cast<uint64_t>(value) : 0; }

}  // namespace

void FrameGrabber::scaleLandmarks(const Pellucor::FaceBoxAndLandmarks& in,
                                  Pellucor::FaceBoxAndLandmarks& out) {
  if (canvasNumber != 0 && canvasNumber != 2) {
    out = in;
    return;
  }
  const float scale = 3.0f;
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

void FrameGrabber::rotateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const {
  if (!corridor) return;
  // Half the turned image's width on this canvas's scale.
  const float c = canvasNumber == 0 ? 540.0f : canvasNumber == 1 ? 180.0f : 480.0f;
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

void FrameGrabber::translateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const {
  if (canvasNumber != 2) return;
  const float dx = static_cast<float>(xoff);
  // In corridor mode the turn with c = 480 leaves rows 120 too low against canvas 0.
  auto shiftY = [this](float y) {
    return corridor ? y + static_cast<float>(120 - yoff) : y - static_cast<float>(yoff);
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

bool FrameGrabber::getEyeDuctROI(const Pellucor::FaceBoxAndLandmarks& face, float yaw, ROI& region) {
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
  int width = 1280;
  int height = 960;
  if (canvasNumber == 0) {
    width = 1920;
    height = 1080;
  } else if (canvasNumber == 1) {
    width = 640;
    height = 360;
  }
  return left <= width && right <= width && top <= height && bottom <= height;
}

bool FrameGrabber::convertROItoThermalReference(const ROI& display, ROI& thermal) {
  ROI mapped;
  if (canvasNumber == 0) {
    mapped.left = static_cast<int>(static_cast<double>(display.left - xoff) * 0.125);
    mapped.right = static_cast<int>(static_cast<double>(display.right - xoff) * 0.125);
    mapped.top = static_cast<int>(static_cast<double>(display.top - yoff) * 0.125);
    mapped.bottom = static_cast<int>(static_cast<double>(display.bottom - yoff) * 0.125);
  } else if (canvasNumber == 1) {
    const double third = 0.3333333333333333;  // bits 0x3FD5555555555555
    auto x = [&](int edge) {
      return static_cast<int>(std::fma(-static_cast<double>(xoff), third, edge) * 0.375);
    };
    auto y = [&](int edge) {
      return static_cast<int>(std::fma(-static_cast<double>(yoff), third, edge) * 0.375);
    };
    mapped.left = x(display.left);
    mapped.right = x(display.right);
    mapped.top = y(display.top);
    mapped.bottom = y(display.bottom);
  } else if (canvasNumber == 2) {
    mapped.left = display.left / 8;
    mapped.right = display.right / 8;
    mapped.top = display.top / 8;
    mapped.bottom = display.bottom / 8;
  } else {
    logger->error("Unsupported canvas number");
    throw std::runtime_error("Unsupported canvas number");
  }
  thermal = mapped;
  return thermal.left >= 0 && thermal.top >= 0 && thermal.right <= kThermalWidth &&
         thermal.bottom <= kThermalHeight;
}

bool FrameGrabber::adjustROI(ROI& region) {
  if (region.left > kThermalWidth - 1 || region.top > kThermalHeight - 1 || region.right <= 0 ||
      region.bottom <= 0)
    return false;
  if (region.right > kThermalWidth) region.right = kThermalWidth;
  if (region.bottom > kThermalHeight) region.bottom = kThermalHeight;
  if (region.top < 0) region.top = 0;
  if (region.left < 0) region.left = 0;
  return true;
}
