// The screening loop's source of visible-light frames (canvas 1 of the video driver, as RGB,
// turned in corridor mode), the camera scripts' answers read once at construction, and the
// mapping of faces and regions between the analysed frame, the display canvas and the
// thermal frame (coordinateMapping.cpp).
#ifndef PELLUCOR_APP_FRAME_GRABBER_H_
#define PELLUCOR_APP_FRAME_GRABBER_H_

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "qz_sdk_types.h"
#include "roi.h"
#include "yuv_util.h"

class FrameGrabber {
 public:
  // Throws std::runtime_error (logged first) when the driver or a script cannot be used.
  FrameGrabber(const std::shared_ptr<spdlog::logger>& logger, unsigned int canvasNumber, bool& corridor);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  void prepareBlendBufferDescriptor(unsigned int canvas);
  void readCorridorMode(bool& corridorFlag);
  // Copies the grab canvas's current picture; false when there is none this time.
  bool grabFrame();
  // The last grabbed picture as RGB (turned clockwise in corridor mode); releases the copy.
  // Call exactly once after every successful grabFrame.
  cv::Mat preprocessFrame();
  void printCanvasInfo();

  // Coordinate mapping.
  void scaleLandmarks(const Pellucor::FaceBoxAndLandmarks& in, Pellucor::FaceBoxAndLandmarks& out);
  void rotateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const;
  void translateLandmarks(Pellucor::FaceBoxAndLandmarks& face) const;
  bool getEyeDuctROI(const Pellucor::FaceBoxAndLandmarks& face, float yaw, ROI& region);
  bool convertROItoThermalReference(const ROI& display, ROI& thermal);
  bool adjustROI(ROI& region);

 private:
  unsigned int canvasNumber;
  unsigned int grabCanvas = 1;
  YuvUtil yuvUtil;
  yuv_bd bufferDescriptor{};
  int xoff = 0;
  int yoff = 0;
  bool eyeSide = true;
  bool corridor = false;
  uint8_t* frame = nullptr;
  const std::shared_ptr<spdlog::logger>& logger;
};

#endif  // PELLUCOR_APP_FRAME_GRABBER_H_
