// The facade's landmark, blink and spoof operations: appending, refusals with a clear
// code, scores left alone on failure, and one component per instance.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facade/sdk_impl.h"
#include "qz_sdk.h"

namespace Pellucor {
namespace {

// The portrait in RGB order, kept alive for the instance that refers to it.
class SdkLandmarksTest : public ::testing::Test {
 protected:
  // The portrait stays a member so that its pixels outlive every call made on sdk. Each test then
  // starts from an image already set and a largest face already detected.
  void SetUp() override {
    cv::Mat bgr = cv::imread(PELLUCOR_TESTDATA_DIR "/images/cc0face_001.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    // imread yields BGR, but setImage is told RGB, so the channels must be swapped first.
    cv::cvtColor(bgr, portrait, cv::COLOR_BGR2RGB);
    ASSERT_EQ(setPortrait(), SUCCESS);
    bool found = false;
    // Only the return code is asserted; the tests that use face rely on this call having filled
    // it.
    ASSERT_EQ(sdk.detectLargestFace(face, found), SUCCESS);
  }
  // The casts to uint16_t keep a dimension only if it fits in 16 bits.
  ErrorCode setPortrait() {
    return sdk.setImage(portrait.data, static_cast<std::uint16_t>(portrait.cols),
                        static_cast<std::uint16_t>(portrait.rows), RGB, 0);
  }
  // The box has corners only and no landmarks, with score fixed at 1.0, so the refusal cases
  // differ from one another only in their corners.
  static FaceBoxAndLandmarks box(float x0, float y0, float x1, float y1) {
    FaceBoxAndLandmarks f;
    f.topLeft = {x0, y0};
    f.bottomRight = {x1, y1};
    f.score = 1.0f;
    return f;
  }
  cv::Mat portrait;
  SDK sdk;
  FaceBoxAndLandmarks face;
};

// One seeded point plus two calls gives 1 + 106 = 107 points, then 107 + 106 = 213, so each call
// appends its 106 points and replaces nothing.
TEST_F(SdkLandmarksTest, LandmarksAreAppendedBehindWhatThePointsHeld) {
  std::vector<Point<int>> points{{-5, -6}};
  ASSERT_EQ(sdk.getFaceLandmarks(face, points), SUCCESS);
  ASSERT_EQ(points.size(), 107u);
  ASSERT_EQ(sdk.getFaceLandmarks(face, points), SUCCESS);
  ASSERT_EQ(points.size(), 213u);
  EXPECT_EQ(points[0].x, -5);
  EXPECT_EQ(points[0].y, -6);
  // Index i and index i + 106 pair each point of the first call with the same point of the second,
  // so the same face must give identical landmarks.
  for (size_t i = 1; i <= 106; ++i) {
    EXPECT_EQ(points[i].x, points[i + 106].x) << i;
    EXPECT_EQ(points[i].y, points[i + 106].y) << i;
  }
}

// The cases are a negative left edge, boxes starting at 400 and at 600, a box of 1.4 x 2.4, a
// zero-width box and a NaN corner. Each one must fail and leave the two placeholder points in
// place.
TEST_F(SdkLandmarksTest, LandmarkRefusalsLeaveThePointsAlone) {
  const float nan = std::nanf("");
  const FaceBoxAndLandmarks refused[] = {box(-20, 10, 100, 100),  box(400, 400, 520, 480),
                                         box(600, 600, 700, 700), box(100, 100, 101.4f, 102.4f),
                                         box(100, 100, 100, 200), box(nan, 0, 100, 100)};
  for (const FaceBoxAndLandmarks& f : refused) {
    std::vector<Point<int>> points(2);
    EXPECT_EQ(sdk.getFaceLandmarks(f, points), OPERATION_FAILED) << f.topLeft.x << " " << f.bottomRight.x;
    EXPECT_EQ(points.size(), 2u);
  }
  // An instance that never had an image refuses in the same way and appends nothing.
  SDK fresh;
  std::vector<Point<int>> points;
  EXPECT_EQ(fresh.getFaceLandmarks(face, points), OPERATION_FAILED);
  EXPECT_TRUE(points.empty());
}

// Both scores start at -1 so that a success visibly overwrites them. On the portrait both must
// exceed 0.5.
TEST_F(SdkLandmarksTest, BlinkReportsScoresOnlyWhenItComputedThem) {
  float scoreB = -1.0f, scoreA = -1.0f;
  ASSERT_EQ(sdk.detectBlink(scoreB, scoreA), SUCCESS);
  EXPECT_GT(scoreB, 0.5f);
  EXPECT_GT(scoreA, 0.5f);

  // A flat image of value 90 holds no face, so detectBlink fails and the sentinels 0.25 and 0.75
  // must survive unchanged.
  std::vector<std::uint8_t> plain(640 * 360 * 3, 90);
  ASSERT_EQ(sdk.setImage(plain.data(), 640, 360, RGB, 0), SUCCESS);
  float keptB = 0.25f, keptA = 0.75f;
  EXPECT_EQ(sdk.detectBlink(keptB, keptA), OPERATION_FAILED);
  EXPECT_EQ(keptB, 0.25f);
  EXPECT_EQ(keptA, 0.75f);
  // A zero-sized RGB image leaves no current image.
  ASSERT_EQ(sdk.setImage(plain.data(), 0, 0, RGB, 0), SUCCESS);
  EXPECT_EQ(sdk.detectBlink(keptB, keptA), OPERATION_FAILED);
  EXPECT_EQ(keptB, 0.25f);

  // An instance with no image set also fails and keeps the sentinels.
  SDK fresh;
  EXPECT_EQ(fresh.detectBlink(keptB, keptA), OPERATION_FAILED);
  EXPECT_EQ(keptA, 0.75f);
}

// With a threshold of -1, any score in [0, 1] lies above it, so the label is LIVE. With the
// threshold equal to the score, the label becomes SPOOF, which means LIVE needs the score strictly
// above the threshold. A threshold of 2.0 then gives SPOOF for any score.
TEST_F(SdkLandmarksTest, SpoofLabelFollowsTheScoreAgainstTheThreshold) {
  SpoofLabel label = SPOOF;
  float score = -1.0f;
  ASSERT_EQ(sdk.detectSpoof(label, score, -1.0f), SUCCESS);
  EXPECT_TRUE(score >= 0.0f && score <= 1.0f) << score;
  EXPECT_EQ(label, LIVE);
  const float first = score;
  // The same image yields exactly the same score again, which is what makes the equal-threshold
  // case testable.
  ASSERT_EQ(sdk.detectSpoof(label, score, first), SUCCESS);
  EXPECT_EQ(score, first);
  EXPECT_EQ(label, SPOOF);
  label = LIVE;
  ASSERT_EQ(sdk.detectSpoof(label, score, 2.0f), SUCCESS);
  EXPECT_EQ(label, SPOOF);

  // Grey and four-channel buffers become RGB on intake; a 256 x 256 one goes in unresized.
  std::vector<std::uint8_t> grey(256 * 256, 128);
  ASSERT_EQ(sdk.setImage(grey.data(), 256, 256, GRAY, 0), SUCCESS);
  EXPECT_EQ(sdk.detectSpoof(label, score, 0.5f), SUCCESS);
  std::vector<std::uint8_t> rgba(300 * 200 * 4, 200);
  ASSERT_EQ(sdk.setImage(rgba.data(), 300, 200, RGBA, 0), SUCCESS);
  EXPECT_EQ(sdk.detectSpoof(label, score, 0.5f), SUCCESS);

  // Failure on an image-less instance must leave both outputs as they were set.
  SDK fresh;
  label = LIVE;
  score = 42.0f;
  EXPECT_EQ(fresh.detectSpoof(label, score, 0.5f), OPERATION_FAILED);
  EXPECT_EQ(label, LIVE);
  EXPECT_EQ(score, 42.0f);
}

// Impl is built directly so its component slots can be inspected. Each getter fills only its own
// slot and returns the same pointer on every later call.
TEST(SdkLandmarkSlots, EachComponentIsMadeOnceAndOnlyWhenNeeded) {
  SDK::Impl impl{ConfigurationOptions()};
  EXPECT_TRUE(impl.faceLandmark.empty());
  EXPECT_TRUE(impl.liveness.empty());
  EXPECT_TRUE(impl.spoof.empty());

  FaceLandmark* landmark = impl.getFaceLandmark();
  ASSERT_NE(landmark, nullptr);
  EXPECT_EQ(impl.getFaceLandmark(), landmark);
  EXPECT_TRUE(impl.liveness.empty());
  EXPECT_TRUE(impl.spoof.empty());

  Liveness* liveness = impl.getLiveness();
  ASSERT_NE(liveness, nullptr);
  EXPECT_EQ(impl.getLiveness(), liveness);
  Spoof* spoof = impl.getSpoof();
  ASSERT_NE(spoof, nullptr);
  EXPECT_EQ(impl.getSpoof(), spoof);
  // The blink check brings its own detector and landmarks; the instance's stay empty.
  EXPECT_TRUE(impl.faceDetector.empty());
  // Making the blink and spoof components did not replace the landmark component that was made
  // earlier.
  EXPECT_EQ(impl.getFaceLandmark(), landmark);
}

}  // namespace
}  // namespace Pellucor
