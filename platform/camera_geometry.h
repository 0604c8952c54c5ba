// The camera's fixed geometry: its three display canvases, which setting and which overlay
// stream choose each, the thermal frame and the face chip. The screening program and the
// simulated camera both size their buffers and mappings from here, so they cannot drift apart.
#ifndef PELLUCOR_PLATFORM_CAMERA_GEOMETRY_H_
#define PELLUCOR_PLATFORM_CAMERA_GEOMETRY_H_

#include <cstddef>

namespace platform {

struct CanvasSize {
  int width;
  int height;
};

// Canvas 0 is the full picture, canvas 1 the same picture at a third, canvas 2 the window of
// canvas 0 that the thermal frame covers.
constexpr int kCanvasCount = 3;
constexpr CanvasSize kCanvasSizes[kCanvasCount] = {{1920, 1080}, {640, 360}, {1280, 960}};

// Any number past the last canvas is taken as the thermal window, as the screening program
// does with a stream number it does not know.
constexpr CanvasSize canvasSize(unsigned int canvas) { return kCanvasSizes[canvas < 2 ? canvas : 2]; }

// The canvas that the `stream_number` setting selects: 1 gives 0, 3 gives 1, anything else 2.
constexpr unsigned int canvasForStreamNumber(int streamNumber) {
  return streamNumber == 1 ? 0 : streamNumber == 3 ? 1 : 2;
}

// The overlay stream shown over a canvas: 0 over canvas 0, 2 over canvas 1, else 5.
constexpr unsigned int overlayStreamForCanvas(unsigned int canvas) {
  return canvas == 0 ? 0 : canvas == 1 ? 2 : 5;
}

// The thermal frame: one value per 8 x 8 canvas-0 pixels of the thermal window.
constexpr int kThermalWidth = 160;
constexpr int kThermalHeight = 120;
constexpr int kThermalPixelSide = 8;
static_assert(kThermalWidth * kThermalPixelSide == kCanvasSizes[2].width &&
                  kThermalHeight * kThermalPixelSide == kCanvasSizes[2].height,
              "the thermal frame covers the thermal window");

// The aligned face chip: square, RGB.
constexpr int kFaceChipSide = 112;
constexpr size_t kFaceChipBytes = static_cast<size_t>(kFaceChipSide) * kFaceChipSide * 3;

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_CAMERA_GEOMETRY_H_
