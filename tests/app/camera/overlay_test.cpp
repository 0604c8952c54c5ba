// One simulated driver for the whole program: the overlay partition is mapped once per process.
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_test_support.h"
#include "device_calls.h"
#include "overlay.h"
#include "sim_driver.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One driver for the whole process, since the overlay partition is mapped once per process.
// Both are objects, so they go at exit, the device seam before the driver.
platform::SimDriver& sharedDriver() {
  static platform::SimDriver driver;
  static platform::ScopedDevice guard(&driver);
  return driver;
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() : driver(sharedDriver()) {}
  platform::SimDriver& driver;
  CapturedLog log;
};

TEST_F(OverlayTest, SuggestionsAndStreamsPerCanvas) {
  const struct {
    unsigned int canvas;
    bool corridor;
    uint32_t stream;
    int width, height, box;
    double scale;
    int thickness;
    cv::Point line0, line1;
  } cases[] = {
      {1, false, 2, 640, 360, 2, 0.8, 2, {10, 30}, {10, 60}},
      {1, true, 2, 640, 360, 2, 0.6, 1, {10, 30}, {10, 60}},
      {0, false, 0, 1920, 1080, 4, 2.0, 3, {30, 80}, {30, 150}},
      {0, true, 0, 1920, 1080, 4, 1.5, 3, {30, 80}, {30, 150}},
      {2, false, 5, 1280, 960, 4, 2.0, 3, {30, 80}, {30, 150}},
      {7, false, 5, 1280, 960, 4, 2.0, 3, {30, 80}, {30, 150}},
  };
  for (const auto& c : cases) {
    Overlay overlay(log.logger, c.canvas, c.corridor);
    EXPECT_EQ(overlay.image().cols, c.width);
    EXPECT_EQ(overlay.image().rows, c.height);
    int box = 0;
    overlay.getSuggestedBboxThickness(box);
    EXPECT_EQ(box, c.box);
    double scale = 0;
    int thickness = 0;
    overlay.getSuggestedTextSize(scale, thickness);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(thickness, c.thickness);
    cv::Point origin;
    overlay.getSuggestedTextOrigin(origin, 0);
    EXPECT_EQ(origin, c.line0);
    overlay.getSuggestedTextOrigin(origin, 1);
    EXPECT_EQ(origin, c.line1);
    ASSERT_EQ(overlay.updateOverlay(), 0);
    platform::SimDriver::ShownOverlay shown;
    ASSERT_TRUE(driver.shownOverlay(c.stream, &shown)) << c.canvas;
    EXPECT_TRUE(shown.enabled);
    EXPECT_EQ(shown.width, c.width);
  }
}

TEST_F(OverlayTest, ColourTableAndWhatReachesTheScreen) {
  CaptureStdout();
  {
    Overlay overlay(log.logger, 1, false);
    overlay.drawRectangle(ROI{100, 50, 200, 150}, 2, 2);
    overlay.drawText("37.0 F", cv::Point(10, 30), 0.8, 2, 3);
    EXPECT_EQ(overlay.updateOverlay(), 0);
    platform::SimDriver::ShownOverlay shown;
    ASSERT_TRUE(driver.shownOverlay(2, &shown));
    for (int i = 0; i < 256; ++i) {
      const osd_clut_s want = i < 9 ? Overlay::CLUT[i] : osd_clut_s{0, 0, 128, 0};
      ASSERT_EQ(shown.clut.at<cv::Vec4b>(0, i), cv::Vec4b(want.v, want.u, want.y, want.alpha)) << i;
    }
    EXPECT_EQ(shown.indices.at<uint8_t>(50, 150), 2);
    EXPECT_EQ(shown.indices.at<uint8_t>(100, 150), 0);
    EXPECT_GT(cv::countNonZero(shown.indices(cv::Rect(10, 10, 100, 21)) == 3), 50);
    // A blue box in the snapshot where it was drawn.
    const cv::Vec3b blue = driver.snapshot(2).at<cv::Vec3b>(50, 150);
    EXPECT_GT(blue[0], 150);
    EXPECT_LT(blue[2], 100);

    overlay.clearOverlay();
    overlay.updateOverlay();
    ASSERT_TRUE(driver.shownOverlay(2, &shown));
    EXPECT_EQ(cv::countNonZero(shown.indices), 0) << "all transparent";
  }
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "stopping overlay stream id 2\n");
  platform::SimDriver::ShownOverlay shown;
  ASSERT_TRUE(driver.shownOverlay(2, &shown));
  EXPECT_FALSE(shown.enabled);
}

TEST_F(OverlayTest, NormalTextReplacesWhatLiesBeneath) {
  Overlay overlay(log.logger, 0, false);
  overlay.drawRectangle(ROI{0, 0, 1919, 1079}, 200, 2);
  overlay.drawText("Mask", cv::Point(30, 80), 2.0, 3, 3);
  const cv::Mat& image = overlay.image();
  EXPECT_GT(cv::countNonZero(image(cv::Rect(0, 0, 200, 100)) == 3), 100);
  EXPECT_EQ(cv::countNonZero(image == 5), 0);
}

TEST_F(OverlayTest, CorridorTextIsTurnedAndAddsUp) {
  Overlay overlay(log.logger, 0, true);
  overlay.drawText("Eye duct 98.6 F", cv::Point(30, 80), 1.5, 3, 3);
  const cv::Mat text = overlay.image() == 3;
  ASSERT_GT(cv::countNonZero(text), 100);
  const cv::Rect bounds = cv::boundingRect(text);
  // Baseline origin (30, 80) of the upright buffer lands at column 80, row 1049, reading upwards.
  EXPECT_LE(bounds.x + bounds.width - 1, 100) << "a descender reaches past the baseline";
  EXPECT_GE(bounds.x, 30);
  EXPECT_LE(bounds.y + bounds.height - 1, 1050);
  EXPECT_LT(bounds.y, 800);
  EXPECT_EQ(overlay.image().at<uint8_t>(0, 0), 0);

  overlay.clearOverlay();
  overlay.drawRectangle(ROI{0, 0, 300, 1079}, 600, 2);
  overlay.drawText("X", cv::Point(30, 80), 1.5, 3, 3);
  EXPECT_GT(cv::countNonZero(overlay.image() == 5), 20) << "black on blue adds to green";

  overlay.clearOverlay();
  overlay.drawRectangle(ROI{0, 0, 300, 1079}, 600, 5);
  overlay.drawText("X", cv::Point(30, 80), 1.5, 3, 5);
  EXPECT_GT(cv::countNonZero(overlay.image() == 10), 20);
  overlay.updateOverlay();
  platform::SimDriver::ShownOverlay shown;
  ASSERT_TRUE(driver.shownOverlay(0, &shown));
  EXPECT_EQ(shown.clut.at<cv::Vec4b>(0, 10)[3], 0) << "index 10 is transparent";

  overlay.clearOverlay();
  overlay.drawText("X", cv::Point(30, 80), 1.5, 3, 3);
  overlay.drawText("X", cv::Point(30, 80), 1.5, 3, 3);
  EXPECT_GT(cv::countNonZero(overlay.image() == 6), 20) << "the buffer is cleared between texts";
  EXPECT_EQ(cv::countNonZero(overlay.image() == 9), 0);
}

TEST_F(OverlayTest, ConstructionFailuresAreLoggedAndThrown) {
  driver.setState(4);
  try {
    Overlay overlay(log.logger, 1, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize overlay stream");
  }
  driver.setState(1);
  EXPECT_EQ(log.count("error Unable to initialize overlay stream"), 1);
}

}  // namespace
