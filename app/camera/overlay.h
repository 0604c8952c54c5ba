// What the screening loop draws with: boxes and text as colour indices in an image covering
// the configured canvas's overlay stream, pushed to the driver in one piece; and the line
// thickness, text size and text positions that suit the canvas.
#ifndef PELLUCOR_APP_OVERLAY_H_
#define PELLUCOR_APP_OVERLAY_H_

#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "olay_util.h"
#include "roi.h"

class Overlay {
 public:
  // Colour-table entries for indices 0 (transparent) to 8.
  static const osd_clut_s CLUT[9];

  // Throws std::runtime_error (logged first) when the stream cannot be set up.
  Overlay(const std::shared_ptr<spdlog::logger>& logger, unsigned int canvasNumber, bool corridor);

  void clearOverlay();
  int updateOverlay();
  void drawRectangle(const ROI& region, int thickness, int colorIndex);
  // `origin` is the left end of the baseline. In corridor mode the text stands upright for a
  // viewer of the turned picture, and its indices add to what lies beneath.
  void drawText(const std::string& text, const cv::Point& origin, double scale, int thickness,
                int colorIndex);
  void getSuggestedBboxThickness(int& thickness) const;
  void getSuggestedTextSize(double& scale, int& thickness) const;
  void getSuggestedTextOrigin(cv::Point& origin, int line) const;

  // The index image as it will next be pushed.
  const cv::Mat& image() const { return overlayImage; }

 private:
  unsigned int streamId;
  cv::Mat overlayImage;
  cv::Mat textBuffer;
  int width = 0;
  int height = 0;
  bool corridor;
  OlayUtil olayUtil;
  std::shared_ptr<spdlog::logger> logger;
};

#endif  // PELLUCOR_APP_OVERLAY_H_
