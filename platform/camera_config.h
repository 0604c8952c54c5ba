// How the simulated camera is mounted and aligned: the thermal window's position on the main
// canvas and whether the camera is turned for a corridor. The simulated scripts, driver and
// thermal source all read it from "camera.conf" in the scripts' directory, so they agree.
#ifndef PELLUCOR_PLATFORM_CAMERA_CONFIG_H_
#define PELLUCOR_PLATFORM_CAMERA_CONFIG_H_

#include <string>

namespace platform {

struct CameraConfig {
  // Top-left corner of the 1280 x 960 thermal window in canvas-0 pixels.
  int xoff = 320;
  int yoff = 60;
  // The camera is turned by 90 degrees: the picture of an upright scene arrives turned
  // counter-clockwise on the canvases.
  bool corridor = false;
};

// Reads `dir` + "camera.conf" (lines xoff=, yoff=, corridor_mode=); a missing file or key
// keeps the default.
CameraConfig readCameraConfig(const std::string& dir);

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_CAMERA_CONFIG_H_
