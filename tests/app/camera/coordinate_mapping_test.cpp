/*
 * Tests how FrameGrabber and CoordinateMapping turn detected face coordinates into display
 * coordinates, pick the eye-duct region and convert display regions into the 160 by 120 thermal
 * frame. Each Mapping fixture installs a SimDriver as the device and fake scripts reporting the
 * thermal window at (320, 60) and the chosen corridor mode, and only then builds a grabber on one
 * canvas. The canvases used are 0 (1920 by 1080), 1 (640 by 360) and 2 (1280 by 960). The eye-duct
 * side is state kept inside a grabber, so tests that reuse one grabber depend on the order of
 * their calls.
 */
#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "coordinateMapping.h"
#include "device_calls.h"
#include "frameGrabber.h"
#include "sim_driver.h"

// Found by argument lookup: ROI lives in the global namespace.
bool operator==(const ROI& a, const ROI& b) {
  // Field-by-field equality so that EXPECT_EQ can compare regions; the stream operator below lets
  // gtest print a failing region.
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::ostream& operator<<(std::ostream& out, const ROI& r) {
  return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

using Face = Pellucor::FaceBoxAndLandmarks;

// Only landmarks 0 and 1 feed the eye-duct region; Face{} zeroes the box and score, and the other
// three landmarks stay at the origin.
Face eyes(float x0, float y0, float x1, float y1) {
  Face face{};
  face.landmarks = {{x0, y0}, {x1, y1}, {0, 0}, {0, 0}, {0, 0}};
  return face;
}

// A grabber on the simulated camera with the thermal window at (320, 60).
class Mapping {
 public:
  // The grabber is made in the constructor body, after driver_, guard_ and scripts_ are built, so
  // it opens the simulated device and reads the fake script directory.
  Mapping(unsigned int canvas, bool corridor)
      : guard_(&driver_), scripts_(kStandardTalign, corridor ? "corridor_mode=1\n" : "corridor_mode=0\n") {
    grabber = std::make_unique<FrameGrabber>(log.logger, canvas);
  }
  CapturedLog log;
  std::unique_ptr<FrameGrabber> grabber;

 private:
  platform::SimDriver driver_;
  platform::ScopedDevice guard_;
  FakeScripts scripts_;
};

// Any yaw with magnitude 0.85 or more is refused: the call returns false and leaves the caller's
// region as it was.
TEST(EyeDuct, YawLimitsLeaveTheRegionAlone) {
  Mapping m(1, false);
  const Face face = eyes(100.7f, 200.2f, 135.7f, 201.0f);
  for (float yaw : {0.85f, -0.85f, 1.5f}) {
    ROI region{1, 2, 3, 4};
    EXPECT_FALSE(m.grabber->getEyeDuctROI(face, yaw, region)) << yaw;
    EXPECT_EQ(region, (ROI{1, 2, 3, 4}));
  }
  ROI region;
  EXPECT_TRUE(m.grabber->getEyeDuctROI(face, 0.84f, region));
  // Landmark 0 at (100.7, 200.2) truncates to (100, 200), so the region spans x 100 to 100 + L =
  // 120 and y 200 - h to 200 + h, which is 190 to 210.
  EXPECT_EQ(region, (ROI{100, 190, 120, 210}));  // d = 35, L = 20, h = 10
  // A refused yaw that would switch sides does not.
  EXPECT_FALSE(m.grabber->getEyeDuctROI(face, -0.9f, region));
  EXPECT_TRUE(m.grabber->getEyeDuctROI(face, 0.0f, region));
  EXPECT_EQ(region.left, 100) << "still at landmark 0";
}

// The side switches to landmark 1 only once yaw reaches -0.1 and back to landmark 0 only once it
// reaches 0.1; yaws in between keep the previous side, and the first call starts on landmark 0.
TEST(EyeDuct, SideHysteresis) {
  Mapping m(1, false);
  const Face face = eyes(100.0f, 200.0f, 135.0f, 200.0f);
  // Landmark 0 puts the region's left edge at its x, landmark 1 its right edge at its x.
  const struct {
    float yaw;
    bool atLandmark0;
  } steps[] = {{0.05f, true},  {-0.05f, true}, {-0.09f, true}, {-0.1f, false},
               {0.05f, false}, {0.09f, false}, {0.1f, true},   {-0.05f, true}};
  // The steps share one grabber and must run in this order, since each one's side depends on the
  // yaws before it.
  for (const auto& s : steps) {
    ROI region;
    ASSERT_TRUE(m.grabber->getEyeDuctROI(face, s.yaw, region));
    if (s.atLandmark0) {
      EXPECT_EQ(region.left, 100) << s.yaw;
    } else {
      EXPECT_EQ(region.right, 135) << s.yaw;
    }
  }
}

// Each case gets a fresh grabber, so the side always starts at landmark 0; the expected region is
// checked even when the call reports it outside the canvas.
TEST(EyeDuct, RegionTables) {
  const struct {
    unsigned int canvas;
    bool corridor;
    float yaw;
    Face face;
    ROI region;
    bool inside;
  } cases[] = {
      {1, false, 0, eyes(50, 50, 60, 50), {50, 48, 55, 52}, true},      // 5 wide, 4 high
      {1, false, 0, eyes(60, 50, 50, 50), {60, 50, 60, 50}, true},      // negative distance
      {1, false, 0, eyes(-0.5f, 10, 34.5f, 10), {0, 0, 19, 20}, true},  // -0.5 truncates to 0
      {1, false, -0.5f, eyes(100, 200, 135, 200), {115, 190, 135, 210}, true},
      {1, false, 0, eyes(-5, 10, 30, 10), {-5, 0, 15, 20}, false},
      {1, false, 0, eyes(630, 300, 665, 300), {630, 290, 650, 310}, false},
      {0, false, 0, eyes(1900, 1070, 1935, 1070), {1900, 1060, 1920, 1080}, true},
      {0, false, 0, eyes(1901, 1070, 1936, 1070), {1901, 1060, 1921, 1080}, false},
      {2, false, 0, eyes(1260, 900, 1295, 900), {1260, 890, 1280, 910}, true},
      {2, false, 0, eyes(1261, 900, 1296, 900), {1261, 890, 1281, 910}, false},
      // Corridor: the eyes lie one above the other; d = y0 - y1.
      {0, true, 0, eyes(500, 335, 500, 300), {490, 315, 510, 335}, true},
      {0, true, -0.5f, eyes(500, 335, 500, 300), {490, 300, 510, 320}, true},
  };
  // The edge rows show that a right or bottom edge equal to the canvas size still counts as inside
  // (1920 on canvas 0, 1280 on canvas 2) while one pixel more does not; on canvas 1 a right edge
  // of 650 passes the 640 width.
  for (const auto& c : cases) {
    Mapping m(c.canvas, c.corridor);
    ROI region{9, 9, 9, 9};
    EXPECT_EQ(m.grabber->getEyeDuctROI(c.face, c.yaw, region), c.inside) << c.region;
    EXPECT_EQ(region, c.region) << "written whatever the result";
  }
}

// Canvas 1 scales by 1 and, outside corridor mode, neither turns nor shifts; canvas 0 scales by 3,
// so x 30 becomes 90 and y 60 becomes 180, and the score is copied unchanged.
TEST(Mapping, ScaleTurnAndShift) {
  Face in = eyes(10, 20, 30, 20);
  in.topLeft = {10, 20};
  in.bottomRight = {40, 60};
  in.score = 0.75f;
  {
    Mapping m(1, false);
    Face out;
    m.grabber->scaleLandmarks(in, out);
    EXPECT_EQ(out.landmarks[0].x, 10.0f);
    EXPECT_EQ(out.score, 0.75f);
    m.grabber->rotateLandmarks(out);
    m.grabber->translateLandmarks(out);
    EXPECT_EQ(out.topLeft.x, 10.0f) << "neither turned nor shifted";
  }
  {
    Mapping m(0, false);
    Face out;
    m.grabber->scaleLandmarks(in, out);
    ASSERT_EQ(out.landmarks.size(), 5u);
    EXPECT_EQ(out.landmarks[1].x, 90.0f);
    EXPECT_EQ(out.bottomRight.y, 180.0f);
    EXPECT_EQ(out.score, 0.75f);
  }
  {
    // Corridor on canvas 0: c = 540.
    Mapping m(0, true);
    // With c = 540 a point (x, y) turns to (y, 2c - x): landmark (10, 20) becomes (20, 1070). The
    // box corners (10, 20) and (40, 60) map to (20, 1070) and (60, 1040) and are then reordered,
    // so topLeft keeps the smaller y of 1040.
    Face face = in;
    m.grabber->rotateLandmarks(face);
    EXPECT_EQ(face.landmarks[0].x, 20.0f);
    EXPECT_EQ(face.landmarks[0].y, 1070.0f);
    EXPECT_EQ(face.topLeft.x, 20.0f);
    EXPECT_EQ(face.topLeft.y, 1040.0f);
    EXPECT_EQ(face.bottomRight.x, 60.0f);
    EXPECT_EQ(face.bottomRight.y, 1070.0f);
    m.grabber->translateLandmarks(face);
    EXPECT_EQ(face.topLeft.y, 1040.0f) << "only canvas 2 shifts";
  }
  {
    // On canvas 1, c = 180 gives 2c - x = 360 - 10 = 350.
    Mapping m(1, true);  // c = 180
    Face face = in;
    m.grabber->rotateLandmarks(face);
    EXPECT_EQ(face.landmarks[0].y, 350.0f);
  }
  {
    // Canvas 2 subtracts the thermal window offsets (320, 60) from every point and corner.
    Mapping m(2, false);
    Face face = in;
    m.grabber->translateLandmarks(face);
    EXPECT_EQ(face.landmarks[0].x, 10.0f - 320.0f);
    EXPECT_EQ(face.landmarks[0].y, 20.0f - 60.0f);
    EXPECT_EQ(face.bottomRight.x, 40.0f - 320.0f);
  }
  {
    // Corridor on canvas 2: a point at u of the turned, scaled image ends at 1080 - u - yoff.
    Mapping m(2, true);
    Face face = eyes(300, 700, 0, 0);
    m.grabber->rotateLandmarks(face);
    m.grabber->translateLandmarks(face);
    EXPECT_EQ(face.landmarks[0].y, 1080.0f - 300.0f - 60.0f);
    EXPECT_EQ(face.landmarks[0].x, 700.0f - 320.0f);
  }
}

// The display-space face is the detected face scaled, turned back and shifted, in that order,
// on every canvas in both modes; and the mapping holds the corridor mode it was made with.
TEST(Mapping, ToDisplayScalesTurnsAndShiftsInOrder) {
  Face in = eyes(10, 20, 30, 25);
  in.topLeft = {5, 8};
  in.bottomRight = {40, 60};
  in.score = 0.5f;
  CapturedLog log;
  for (unsigned int canvas : {0u, 1u, 2u}) {
    for (bool corridor : {false, true}) {
      // Built directly from offsets and corridor mode, with no driver or scripts; the loop covers
      // all six canvas and mode pairs.
      const CoordinateMapping mapping(log.logger, canvas, 320, 60, corridor);
      EXPECT_EQ(mapping.corridorMode(), corridor);
      Face stepwise;
      mapping.scaleLandmarks(in, stepwise);
      mapping.rotateLandmarks(stepwise);
      mapping.translateLandmarks(stepwise);
      const Face display = mapping.toDisplay(in);
      EXPECT_EQ(display.topLeft.x, stepwise.topLeft.x) << canvas << corridor;
      EXPECT_EQ(display.topLeft.y, stepwise.topLeft.y) << canvas << corridor;
      EXPECT_EQ(display.bottomRight.x, stepwise.bottomRight.x) << canvas << corridor;
      EXPECT_EQ(display.bottomRight.y, stepwise.bottomRight.y) << canvas << corridor;
      ASSERT_EQ(display.landmarks.size(), stepwise.landmarks.size());
      for (size_t i = 0; i < display.landmarks.size(); ++i) {
        EXPECT_EQ(display.landmarks[i].x, stepwise.landmarks[i].x) << canvas << corridor << i;
        EXPECT_EQ(display.landmarks[i].y, stepwise.landmarks[i].y) << canvas << corridor << i;
      }
      EXPECT_EQ(display.score, 0.5f);
    }
  }
}

// On canvases 0 and 1 a display point becomes (display × s - offset) / 8, with s = 1 on canvas 0
// and 3 on canvas 1, truncated toward zero; canvas 2 is divided by 8 directly. For example, 107 on
// canvas 1 gives (321 - 320) / 8 = 0 and 533 gives 1279 / 8 = 159, while -7 on canvas 2 truncates
// to 0 and so stays inside. Results from 0 to 160 and 0 to 120 count as inside.
TEST(Mapping, DisplayToThermalPerCanvas) {
  const struct {
    unsigned int canvas;
    ROI display;
    ROI thermal;
    bool inside;
  } cases[] = {
      {0, {320, 60, 1600, 1020}, {0, 0, 160, 120}, true},
      {0, {319, 60, 1600, 1028}, {0, 0, 160, 121}, false},
      {0, {312, 60, 1600, 1020}, {-1, 0, 160, 120}, false},
      {1, {107, 20, 533, 340}, {0, 0, 159, 120}, true},
      {1, {0, 0, 640, 360}, {-40, -7, 200, 127}, false},
      {2, {-7, 0, 1287, 959}, {0, 0, 160, 119}, true},
      {2, {-8, 0, 100, 100}, {-1, 0, 12, 12}, false},
      {2, {0, 0, 1288, 960}, {0, 0, 161, 120}, false},
  };
  for (const auto& c : cases) {
    Mapping m(c.canvas, false);
    ROI thermal{9, 9, 9, 9};
    EXPECT_EQ(m.grabber->convertROItoThermalReference(c.display, thermal), c.inside) << c.display;
    EXPECT_EQ(thermal, c.thermal) << c.display;
  }
  // An unknown canvas throws before writing anything and logs exactly one error line.
  Mapping m(7, false);
  ROI thermal{9, 9, 9, 9};
  EXPECT_THROW(m.grabber->convertROItoThermalReference(ROI{0, 0, 8, 8}, thermal), std::runtime_error);
  EXPECT_EQ(thermal, (ROI{9, 9, 9, 9}));
  EXPECT_EQ(m.log.count("error Unsupported canvas number"), 1);
}

// adjustROI clamps a region to 0..160 by 0..120 and reports whether anything of it overlaps the
// frame. A region that only touches an edge, such as left 160 or right 0, counts as no overlap and
// is left unclamped.
TEST(Mapping, ClippingToTheThermalFrame) {
  Mapping m(2, false);
  const struct {
    ROI in;
    bool overlaps;
    ROI out;
  } cases[] = {
      {{-5, -3, 170, 130}, true, {0, 0, 160, 120}},  {{160, 0, 170, 10}, false, {160, 0, 170, 10}},
      {{0, 120, 10, 130}, false, {0, 120, 10, 130}}, {{-10, 0, 0, 10}, false, {-10, 0, 0, 10}},
      {{5, -10, 10, 0}, false, {5, -10, 10, 0}},     {{159, 119, 200, 200}, true, {159, 119, 160, 120}},
      {{50, 50, 40, 40}, true, {50, 50, 40, 40}},  // reversed regions are not repaired
  };
  for (const auto& c : cases) {
    ROI region = c.in;
    EXPECT_EQ(m.grabber->adjustROI(region), c.overlaps) << c.in;
    EXPECT_EQ(region, c.out) << c.in;
  }
}

}  // namespace
