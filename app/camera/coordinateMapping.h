// Where a face found in the analysed frame (canvas 1, turned clockwise in corridor mode) lies
// on the configured display canvas and on the 160 x 120 thermal frame, for one camera: its
// display canvas, the thermal window's offset on canvas 0 and corridor mode, all fixed when
// the mapping is made from the camera's answers (FrameGrabber reads them once at start).
//
// The eye-duct placement remembers the eye it used last (hysteresis), so the region does not
// jump between the eyes while the head turns slightly; that memory lasts as long as the
// mapping and must not be used from two threads at once.
#ifndef PELLUCOR_APP_COORDINATE_MAPPING_H_
#define PELLUCOR_APP_COORDINATE_MAPPING_H_

#include <memory>

#include <spdlog/logger.h>

#include "qz_sdk_types.h"
#include "roi.h"

class CoordinateMapping {
 public:
  // `xoff` and `yoff`: the thermal window's top-left corner in canvas-0 pixels.
  CoordinateMapping(std::shared_ptr<spdlog::logger> logger, unsigned int canvasNumber, int xoff, int yoff,
                    bool corridor);

  bool corridorMode() const { return corridor; }

  // The detected face in display-canvas pixels: scaled, turned back and shifted, in that order.
  Pellucor::FaceBoxAndLandmarks toDisplay(const Pellucor::FaceBoxAndLandmarks& face) const;

  // The three steps of toDisplay. `out` becomes `in` on the display canvas's scale.
  void scaleLandmarks(const Pellucor::FaceBoxAndLandmarks& in, Pellucor::FaceBoxAndLandmarks& out) const;
  // Turns the face back into the canvas's orientation; corridor mode only.
  void rotateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const;
  // Shifts the face into the thermal window; canvas 2 only.
  void translateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const;

  // The eye-duct region in display pixels beside one eye of the display-space face. False,
  // with `region` and the eye memory untouched, for a yaw beyond 0.85 either way; otherwise
  // `region` is written and the result says whether it lies on the canvas.
  bool getEyeDuctROI(const Pellucor::FaceBoxAndLandmarks& face, float yaw, ROI& region);
  // Writes the display region's thermal counterpart; true when it lies inside the thermal
  // frame. Throws std::runtime_error (logged first) for an unsupported canvas.
  bool convertROItoThermalReference(const ROI& display, ROI& thermal) const;
  // Clips a thermal region to the frame; false, leaving it alone, when it lies wholly outside.
  static bool adjustROI(ROI& region);

 private:
  unsigned int canvasNumber;
  int xoff;
  int yoff;
  // True for landmark 0, false for landmark 1.
  bool eyeSide = true;
  bool corridor;
  std::shared_ptr<spdlog::logger> logger;
};

#endif  // PELLUCOR_APP_COORDINATE_MAPPING_H_
