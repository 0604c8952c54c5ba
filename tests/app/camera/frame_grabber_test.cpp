/*
 * Tests FrameGrabber against the simulated device: how it reads the thermal-window and
 * corridor-mode lines from its scripts, how it reacts to failing driver requests and missing
 * scripts, its refusal to copy a crop window from a canvas too small for it, and a scene picture's
 * round trip through the NV12 canvas into RGB. Each test installs a SimDriver through ScopedDevice
 * and writes FakeScripts before building the grabber, because the grabber's constructor opens the
 * device and runs both scripts. Log lines are checked through CapturedLog counts in "level
 * message" form.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "camera_test_support.h"
#include "device_calls.h"
#include "frameGrabber.h"
#include "iav_driver.h"
#include "scene.h"
#include "scene_player.h"
#include "sim_driver.h"

namespace {

// PELLUCOR_TESTDATA_DIR is a macro holding the test data directory.
const std::string kImage = std::string(PELLUCOR_TESTDATA_DIR) + "/images/grace_hopper.jpg";

// The window offsets a grabber took from its script, read back through the canvas-2 shift.
cv::Point2f offsetsOf(FrameGrabber& grabber) {
  // On canvas 2, translateLandmarks subtracts the window offsets, so a point at (1000, 1000) comes
  // back short by exactly xoff and yoff; the grabber passed in must be on canvas 2.
  Pellucor::FaceBoxAndLandmarks face{};
  face.landmarks = {{1000.0f, 1000.0f}};
  grabber.translateLandmarks(face);
  return {1000.0f - face.landmarks[0].x, 1000.0f - face.landmarks[0].y};
}

// Keys must match exactly, so "stream.xoff " with a blank and upper-case keys are ignored. A value
// is read as its leading integer ("320abc" gives 320 and " 12" gives 12), the text is split at the
// first '=' so "9=3" gives 9, a later duplicate wins, and an empty or missing value leaves 0.
TEST(FrameGrabberScripts, ThermalWindowLines) {
  const struct {
    const char* output;
    float xoff, yoff;
  } cases[] = {
      {"stream.xoff=320\nstream.yoff=60\n", 320, 60},
      {"stream.xoff =5\nstream.yoff=60\n", 0, 60},  // the key carries the blank
      {"stream.xoff=320abc\r\nstream.yoff= 12\r\n", 320, 12},
      {"", 0, 0},
      {"stream.xoff=1\nstream.xoff=7\n", 7, 0},
      {"stream.xoff=\nstream.yoff=9=3\n", 0, 9},
      {"STREAM.XOFF=5\nnoise\n=4\n", 0, 0},
  };
  for (const auto& c : cases) {
    platform::SimDriver driver;
    platform::ScopedDevice guard(&driver);
    FakeScripts scripts(c.output, "");
    CapturedLog log;
    FrameGrabber grabber(log.logger, 2);
    EXPECT_FALSE(grabber.mapping().corridorMode()) << "a script that says nothing leaves corridor mode off";
    const cv::Point2f offsets = offsetsOf(grabber);
    EXPECT_EQ(offsets.x, c.xoff) << c.output;
    EXPECT_EQ(offsets.y, c.yoff) << c.output;
    // Frames still come from canvas 1 whatever the window.
    ASSERT_TRUE(grabber.grabFrame());
    EXPECT_EQ(grabber.preprocessFrame().size(), cv::Size(640, 360));
  }
}

// Corridor mode turns on when a value reads as the integer 1, so "01" counts but "2" and "true" do
// not. Each such line logs once, and a later 0 does not switch the mode back off.
TEST(FrameGrabberScripts, CorridorModeLines) {
  const struct {
    const char* output;
    bool corridor;
    int logged;
  } cases[] = {
      {"corridor_mode=1\r\n", true, 1},
      {"brightness=50\ncorridor_mode=01\n", true, 1},
      {"corridor_mode=2\n", false, 0},
      {"corridor_mode=0\n", false, 0},
      {"corridor_mode=true\n", false, 0},
      {"corridor_mode=1\ncorridor_mode=1\n", true, 2},
      {"corridor_mode=1\ncorridor_mode=0\n", true, 1},
      {"corridor_mode=4294967297\n", true, 1},  // 1 as a 32-bit integer
  };
  for (const auto& c : cases) {
    platform::SimDriver driver;
    platform::ScopedDevice guard(&driver);
    FakeScripts scripts(kStandardTalign, c.output);
    CapturedLog log;
    FrameGrabber grabber(log.logger, 1);
    EXPECT_EQ(grabber.mapping().corridorMode(), c.corridor) << c.output;
    EXPECT_EQ(log.count("info Corridor mode is enabled"), c.logged) << c.output;
  }
}

// failOpen(ENOENT) makes the device open fail: the constructor logs the error once and throws. The
// inner catch checks the message and rethrows so that EXPECT_THROW still sees the exception, and
// failOpen(0) restores normal opening.
TEST(FrameGrabber, DriverFailures) {
  platform::SimDriver driver;
  platform::ScopedDevice guard(&driver);
  FakeScripts scripts(kStandardTalign, "");
  {
    driver.failOpen(ENOENT);
    CapturedLog log;
    EXPECT_THROW(
        {
          try {
            FrameGrabber grabber(log.logger, 1);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error initializing YUV Util library");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(log.count("error Error initializing YUV Util library"), 1);
    driver.failOpen(0);
  }
  // Shows that the failed construction left no device descriptor open.
  EXPECT_EQ(driver.openDescriptors(), 0);

  CapturedLog log;
  FrameGrabber grabber(log.logger, 1);
  // A failed descriptor query makes grabFrame return false with one error line; the two
  // setBufferPresent calls show one buffer state refused and the other accepted.
  driver.failRequest(IAV_IOC_QUERY_DESC, EIO, 1);
  EXPECT_FALSE(grabber.grabFrame());
  EXPECT_EQ(log.count("error Unable to get buffer descriptor"), 1);
  driver.setBufferPresent(1, true, false);
  EXPECT_FALSE(grabber.grabFrame());
  driver.setBufferPresent(1, true, true);
  EXPECT_TRUE(grabber.grabFrame());
  // Each grab allows one conversion: the first preprocessFrame gives an 8-bit three-channel image
  // and a second call without a new grab gives an empty one.
  EXPECT_EQ(grabber.preprocessFrame().type(), CV_8UC3);
  EXPECT_TRUE(grabber.preprocessFrame().empty()) << "no copy to convert twice";

  // printCanvasInfo logs each canvas size; with a failing descriptor query it logs a warning
  // naming canvas 0 instead.
  grabber.printCanvasInfo();
  EXPECT_EQ(log.count("info Canvas 0, width: 1920, height: 1080"), 1);
  EXPECT_EQ(log.count("info Canvas 1, width: 640, height: 360"), 1);
  EXPECT_EQ(log.count("info Canvas 2, width: 1280, height: 960"), 1);
  driver.failRequest(IAV_IOC_QUERY_DESC, EIO, 1);
  grabber.printCanvasInfo();
  EXPECT_EQ(log.count("warning Error getting buffer descriptor for canvas: 0"), 1);
}

// popen starts a shell even for a missing script; its silence must not pass for a camera
// without a thermal offset or corridor mode.
TEST(FrameGrabberScripts, MissingOrNotExecutableScriptStopsTheStart) {
  platform::SimDriver driver;
  platform::ScopedDevice guard(&driver);
  const struct {
    const char* script;
    bool remove;
    const char* error;
  } cases[] = {
      {"get_talign.sh", true, "Unable to run "},
      {"get_talign.sh", false, "Unable to run "},
      {"get_iq.sh", true, "Unable to run get_iq.sh"},
      {"get_iq.sh", false, "Unable to run get_iq.sh"},
  };
  for (const auto& c : cases) {
    FakeScripts scripts(kStandardTalign, "corridor_mode=0\n");
    const std::string path = scripts.path() + "/" + c.script;
    if (c.remove) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    } else {
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    const std::string expected =
        std::string(c.error) + (std::string(c.script) == "get_talign.sh" ? path : std::string());
    CapturedLog log;
    try {
      FrameGrabber grabber(log.logger, 1);
      ADD_FAILURE() << c.script << " started without complaint";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(log.count("error " + expected), 1) << log.text();
  }
  EXPECT_EQ(driver.openDescriptors(), 0);
}

// The window is copied without looking at the buffer: a canvas that describes itself smaller
// than the window must not be read past its end.
TEST(FrameGrabber, CanvasSmallerThanTheWindowIsNotCopied) {
  platform::SimDriver driver;
  platform::ScopedDevice guard(&driver);
  FakeScripts scripts(kStandardTalign, "");
  CapturedLog log;
  FrameGrabber grabber(log.logger, 1);
  for (const cv::Size size : {cv::Size(320, 360), cv::Size(640, 359)}) {
    driver.reportCanvasSize(1, size.width, size.height);
    EXPECT_FALSE(grabber.grabFrame()) << size;
    EXPECT_TRUE(grabber.preprocessFrame().empty());
  }
  EXPECT_EQ(log.count("error Crop window lies outside the buffer of canvas 1"), 2);
  driver.reportCanvasSize(1, 1280, 720);  // a larger canvas holds the window
  EXPECT_TRUE(grabber.grabFrame());
  EXPECT_EQ(grabber.preprocessFrame().size(), cv::Size(640, 360));
}

// A scene picture goes through the driver's NV12 canvas, the grab and the conversion and
// comes back as the same picture, within what NV12 keeps of it.
class RoundTrip : public ::testing::TestWithParam<bool> {};

// The expected picture is scene view 0 shrunk with INTER_AREA to 640 by 360, or 360 by 640 when
// turned, then converted from BGR to RGB to match preprocessFrame. A mean absolute difference
// under 4 per channel and a PSNR above 30 dB leave room for what NV12 loses.
TEST_P(RoundTrip, ScenePictureComesBack) {
  const bool turned = GetParam();
  platform::CameraConfig camera;
  camera.corridor = turned;
  platform::SimDriver driver(camera);
  platform::ScopedDevice guard(&driver);
  FakeScripts scripts(kStandardTalign, turned ? "corridor_mode=1\n" : "corridor_mode=0\n");
  const platform::Scene scene = platform::Scene::single(kImage, {});
  driver.playScene(scene, platform::SceneClock());

  CapturedLog log;
  FrameGrabber grabber(log.logger, 2);
  EXPECT_EQ(grabber.mapping().corridorMode(), turned);
  ASSERT_TRUE(grabber.grabFrame());
  const cv::Mat rgb = grabber.preprocessFrame();

  platform::ScenePlayer player(scene);
  cv::Mat expected;
  cv::resize(player.renderView(0, turned), expected, turned ? cv::Size(360, 640) : cv::Size(640, 360), 0, 0,
             cv::INTER_AREA);
  cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
  ASSERT_EQ(rgb.size(), expected.size());
  cv::Mat difference;
  cv::absdiff(rgb, expected, difference);
  const cv::Scalar mean = cv::mean(difference);
  for (int k = 0; k < 3; ++k) EXPECT_LT(mean[k], 4.0) << "channel " << k;
  EXPECT_GT(cv::PSNR(rgb, expected), 30.0);
}

// Runs the round trip once with corridor mode off and once with it on.
INSTANTIATE_TEST_SUITE_P(NormalAndCorridor, RoundTrip, ::testing::Bool());

}  // namespace
