/*
 * Draws boxes and text into an 8-bit index image sized to the canvas's overlay stream, where each
 * pixel picks one of nine colour-table entries. updateOverlay hands the whole image to OlayUtil in
 * one piece. The constructor sets up the stream and loads the table. In corridor mode, text is
 * drawn into a transposed buffer and turned counter-clockwise so it reads upright on the turned
 * picture.
 */
#include "overlay.h"

#include <opencv2/imgproc.hpp>

#include "camera_geometry.h"
#include "logging.h"

const osd_clut_s Overlay::CLUT[9] = {
    {0, 0, 128, 0},        // transparent
    {240, 90, 82, 255},    // red
    {110, 240, 41, 255},   // blue
    {128, 128, 12, 255},   // black
    {128, 128, 235, 255},  // white
    {34, 54, 145, 255},    // green
    {146, 16, 210, 255},   // yellow
    {16, 166, 170, 255},   // cyan
    {222, 202, 107, 255},  // magenta
};

Overlay::Overlay(const std::shared_ptr<spdlog::logger>& logger, unsigned int canvasNumber, bool corridor)
    : streamId(platform::overlayStreamForCanvas(canvasNumber)), corridor(corridor), logger(logger) {
  olayUtil.set_verbosity(2);
  const int stream = static_cast<int>(streamId);
  if (olayUtil.init_stream(stream) < 0) logAndThrow(logger, "Unable to initialize overlay stream");
  if (olayUtil.get_stream_size(stream, width, height) < 0) logAndThrow(logger, "Unable to get stream size");
  // Zeros are index 0, so a fresh or cleared image shows nothing.
  overlayImage = cv::Mat::zeros(height, width, CV_8UC1);
  // The buffer has width rows and height columns, so turning it 90 degrees counter-clockwise
  // yields height x width, matching overlayImage.
  if (corridor) textBuffer = cv::Mat::zeros(width, height, CV_8UC1);
  osd_clut_s entries[9];
  // Copied because setup_clut takes a non-const pointer.
  for (int i = 0; i < 9; ++i) entries[i] = CLUT[i];
  if (olayUtil.setup_clut(entries, 9) < 0) logAndThrow(logger, "Failed to set up CLUT");
}

void Overlay::clearOverlay() { overlayImage.setTo(0); }

int Overlay::updateOverlay() { return olayUtil.update_overlay(overlayImage.data); }

void Overlay::drawRectangle(const ROI& region, int thickness, int colorIndex) {
  // The colour index is drawn as the pixel value, so it selects a CLUT entry rather than a colour.
  cv::rectangle(overlayImage, cv::Point(region.left, region.top), cv::Point(region.right, region.bottom),
                cv::Scalar(colorIndex), thickness, cv::LINE_8, 0);
}

void Overlay::drawText(const std::string& text, const cv::Point& origin, double scale, int thickness,
                       int colorIndex) {
  if (!corridor) {
    cv::putText(overlayImage, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(colorIndex),
                thickness, cv::LINE_8, false);
    return;
  }
  // `origin` is taken in the transposed buffer's coordinates, not in those of the overlay image.
  cv::putText(textBuffer, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(colorIndex), thickness,
              cv::LINE_8, false);
  cv::Mat turned;
  cv::rotate(textBuffer, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  // Indices add where text meets earlier drawing: red text (1) over a blue box (2) becomes 3,
  // black.
  cv::add(overlayImage, turned, overlayImage);  // saturating at 255
  // Cleared so the next call's text does not carry this one's.
  textBuffer.setTo(0);
}

void Overlay::getSuggestedBboxThickness(int& thickness) const { thickness = streamId == 2 ? 2 : 4; }

void Overlay::getSuggestedTextSize(double& scale, int& thickness) const {
  if (streamId == 2) {
    // Stream 2 gets the smaller text, and corridor mode shrinks it further.
    scale = corridor ? 0.6 : 0.8;
    thickness = corridor ? 1 : 2;
  } else {
    scale = corridor ? 1.5 : 2.0;
    thickness = 3;
  }
}

void Overlay::getSuggestedTextOrigin(cv::Point& origin, int line) const {
  if (streamId == 2) {
    origin = cv::Point(10, 30 * line + 30);
  } else {
    origin = cv::Point(30, 70 * line + 80);
  }
}
