// The screening loop's source of visible-light frames (canvas 1 of the video driver, as RGB,
// turned in corridor mode), and the camera scripts' answers read once at construction, from
// which it makes the camera's coordinate mapping.
#ifndef PELLUCOR_APP_FRAME_GRABBER_H_
#define PELLUCOR_APP_FRAME_GRABBER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "coordinateMapping.h"
#include "qz_sdk_types.h"
#include "roi.h"
#include "yuv_util.h"

class FrameGrabber {
 public:
  // Throws std::runtime_error (logged first) when the driver or a script cannot be used.
  FrameGrabber(const std::shared_ptr<spdlog::logger>& logger, unsigned int canvasNumber);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  void prepareBlendBufferDescriptor(unsigned int canvas);
  void readCorridorMode();
  // Copies the grab canvas's current picture; false when there is none this time.
  bool grabFrame();
  // The last grabbed picture as RGB (turned clockwise in corridor mode); releases the copy.
  // Call exactly once after every successful grabFrame.
  cv::Mat preprocessFrame();
  void printCanvasInfo();

  // The mapping of this camera's canvas, thermal window and corridor mode.
  CoordinateMapping& mapping() { return *coordinateMapping; }
  const CoordinateMapping& mapping() const { return *coordinateMapping; }

  // The mapping's operations, reached through the grabber.
  void scaleLandmarks(const Pellucor::FaceBoxAndLandmarks& in, Pellucor::FaceBoxAndLandmarks& out) {
    mapping().scaleLandmarks(in, out);
  }
  void rotateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const { mapping().rotateLandmarks(face); }
  void translateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const { mapping().translateLandmarks(face); }
  bool getEyeDuctROI(const Pellucor::FaceBoxAndLandmarks& face, float yaw, ROI& region) {
    return mapping().getEyeDuctROI(face, yaw, region);
  }
  bool convertROItoThermalReference(const ROI& display, ROI& thermal) {
    return mapping().convertROItoThermalReference(display, thermal);
  }
  bool adjustROI(ROI& region) { return CoordinateMapping::adjustROI(region); }

 private:
  unsigned int canvasNumber;
  unsigned int grabCanvas = 1;
  YuvUtil yuvUtil;
  yuv_bd bufferDescriptor{};
  int xoff = 0;
  int yoff = 0;
  bool corridor = false;
  uint8_t* frame = nullptr;
  std::shared_ptr<spdlog::logger> logger;
  // Made once the scripts have answered, at the end of construction.
  std::optional<CoordinateMapping> coordinateMapping;
};

#endif  // PELLUCOR_APP_FRAME_GRABBER_H_
