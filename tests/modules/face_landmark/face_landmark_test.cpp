// The landmark detector's own steps: input conversion against the reference activations,
// the square crop, the shrink to a third and the mapping back.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_landmark/face_landmark.h"
#include "face_landmark/face_landmark_impl.h"
#include "test_files.h"

namespace Pellucor {
namespace {

using Points = std::vector<cv::Point_<int>>;

// Corners are stored as given, so a box may be built with its corners swapped; the score is fixed
// at 1.
FaceBoxAndLandmarks box(float x0, float y0, float x1, float y1) {
  FaceBoxAndLandmarks face;
  face.topLeft = {x0, y0};
  face.bottomRight = {x1, y1};
  face.score = 1.0f;
  return face;
}

class FaceLandmarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chip = rgbImage(PELLUCOR_TESTDATA_DIR "/nn_reference/grace_hopper_chip.png");
    portrait = rgbImage(PELLUCOR_TESTDATA_DIR "/images/grace_hopper.jpg");
    ASSERT_FALSE(chip.empty());
    ASSERT_FALSE(portrait.empty());
  }
  cv::Mat chip;
  cv::Mat portrait;
  FaceLandmark landmark;
};

// The stored 212 values are the network's 106 (x, y) pairs for the chip; decoding them at 112 ×
// 112 gives the points detect must reproduce within one pixel.
TEST_F(FaceLandmarkTest, ChipPointsAgreeWithTheReferenceActivations) {
  const std::vector<float> reference =
      readFloats(PELLUCOR_TESTDATA_DIR "/nn_reference/fl/grace_hopper_chip.bn6_3.f32");
  ASSERT_EQ(reference.size(), 212u);
  Points expected;
  FaceLandmark::Impl::pointsFromOutput(reference.data(), 112, 112, expected);

  // The stale content must go: a second call leaves 106 points, not 212.
  Points points(7, cv::Point_<int>(-1, -1));
  ASSERT_EQ(landmark.detect(chip, points), 0);
  ASSERT_EQ(landmark.detect(chip, points), 0);
  ASSERT_EQ(points.size(), 106u);
  // Truncation may tip a value across an integer when the last digits differ.
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].x, expected[i].x, 1) << i;
    EXPECT_NEAR(points[i].y, expected[i].y, 1) << i;
  }
}

TEST_F(FaceLandmarkTest, ChipInputIsTheStoredReferenceInput) {
  // The reference holds (v - 127.5) / 128 of the chip's RGB planes.
  const std::vector<float> reference =
      readFloats(PELLUCOR_TESTDATA_DIR "/nn_reference/fl/grace_hopper_chip.input.f32");
  ASSERT_EQ(reference.size(), 3u * 112 * 112);
  // The input is planar, channel by channel, so element (c, y, x) sits at (c × 112 + y) × 112 + x
  // in the reference.
  const ncnn::Mat input = landmark.impl->networkInput(chip);
  ASSERT_EQ(input.w, 112);
  ASSERT_EQ(input.h, 112);
  ASSERT_EQ(input.c, 3);
  float worst = 0.0f;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 112; ++y) {
      for (int x = 0; x < 112; ++x) {
        worst = std::max(worst, std::fabs(input.channel(c).row(y)[x] - reference[(c * 112 + y) * 112 + x]));
      }
    }
  }
  EXPECT_LT(worst, 1e-6f);
}

// Each value is scaled by the given width or height, its sign dropped and the fraction truncated:
// −0.004 × 500 gives 2, 0.999 × 200 = 199.8 gives 199, −0.5 × 200 gives 100.
TEST_F(FaceLandmarkTest, OutputsBecomeAbsoluteTruncatedPixels) {
  std::vector<float> output(212, 0.5f);
  output[0] = -0.004f;  // slightly below 0: a small positive coordinate
  output[1] = 0.999f;
  output[2] = 0.0999f;
  output[3] = -0.5f;
  Points points;
  FaceLandmark::Impl::pointsFromOutput(output.data(), 500, 200, points);
  ASSERT_EQ(points.size(), 106u);
  EXPECT_EQ(points[0], cv::Point_<int>(2, 199));
  EXPECT_EQ(points[1], cv::Point_<int>(49, 100));
  EXPECT_EQ(points[105], cv::Point_<int>(250, 100));
  for (const auto& p : points) EXPECT_TRUE(p.x >= 0 && p.y >= 0);
}

TEST_F(FaceLandmarkTest, SquareKeepsTheAspectRatioWithABlackStrip) {
  cv::Mat wide(60, 90, CV_8UC3, cv::Scalar(200, 150, 100));
  // The crop is placed at the top-left of a black side × side square, leaving zero the strip below
  // a wide image and right of a tall one.
  cv::Mat square = FaceLandmark::Impl::getSquareImage(wide, 90);
  ASSERT_EQ(square.size(), cv::Size(90, 90));
  EXPECT_EQ(cv::countNonZero(square.rowRange(0, 60).reshape(1) != cv::Mat(60, 270, CV_8U, cv::Scalar(0))),
            60 * 270);
  EXPECT_EQ(cv::countNonZero(square.rowRange(60, 90).reshape(1)), 0);

  cv::Mat tall(90, 45, CV_8UC3, cv::Scalar(9, 9, 9));
  square = FaceLandmark::Impl::getSquareImage(tall, 90);
  EXPECT_EQ(cv::countNonZero(square.colRange(0, 45).reshape(1) == 9), 90 * 45 * 3);
  EXPECT_EQ(cv::countNonZero(square.colRange(45, 90).reshape(1)), 0);

  // 90 x 60 box: 90 x 90 square, shrunk to 30 x 30 with the crop in its top 20 rows.
  cv::Mat shrunk = FaceLandmark::Impl::shrunkSquare(wide);
  ASSERT_EQ(shrunk.size(), cv::Size(30, 30));
  EXPECT_EQ(shrunk.at<cv::Vec3b>(10, 15), cv::Vec3b(200, 150, 100));
  EXPECT_EQ(cv::countNonZero(shrunk.rowRange(21, 30).reshape(1)), 0);
  // 61 x 61: 20 x 20, not 20.33.
  EXPECT_EQ(FaceLandmark::Impl::shrunkSquare(cv::Mat(61, 61, CV_8UC3, cv::Scalar::all(1))).size(),
            cv::Size(20, 20));
}

// faceCrop orders the corners and rounds them: 160.7 → 161 and 221.7 → 222 give 61 × 61, and the
// swapped third box becomes 169, 123 to 352, 328. detectByFace must equal three times each
// shrunk-image point plus face.topLeft as stored, truncated; in the swapped case that is the
// larger corner (352.2, 327.7), not the crop's.
TEST_F(FaceLandmarkTest, ByFacePointsAreTheShrunkImagePointsTimesThreePlusTheCorner) {
  struct Case {
    FaceBoxAndLandmarks face;
    cv::Rect crop;
  };
  // Corners round half to even; the mapping uses the unrounded corner.
  const Case cases[] = {
      {box(180.4f, 150.5f, 270.4f, 210.5f), cv::Rect(180, 150, 90, 60)},    // 90 x 60
      {box(200.5f, 160.7f, 261.4f, 221.7f), cv::Rect(200, 161, 61, 61)},    // 61 x 61; 200.5 rounds to 200
      {box(352.2f, 327.7f, 169.1f, 123.0f), cv::Rect(169, 123, 183, 205)},  // corners swapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop);
    cv::Rect crop;
    ASSERT_TRUE(FaceLandmark::faceCrop(portrait, c.face, crop));
    EXPECT_EQ(crop, c.crop);
    Points onShrunk;
    landmark.detect(FaceLandmark::Impl::shrunkSquare(portrait(crop)), onShrunk);
    ASSERT_EQ(onShrunk.size(), 106u);
    // Three stale entries; the result must still hold exactly 106.
    Points points(3);
    ASSERT_EQ(landmark.detectByFace(portrait, c.face, points), 0);
    ASSERT_EQ(points.size(), 106u);
    for (size_t i = 0; i < points.size(); ++i) {
      ASSERT_EQ(points[i].x, static_cast<int>(std::trunc(3.0f * onShrunk[i].x + c.face.topLeft.x))) << i;
      ASSERT_EQ(points[i].y, static_cast<int>(std::trunc(3.0f * onShrunk[i].y + c.face.topLeft.y))) << i;
    }
  }
}

// Each refused box leaves crop at its sentinel value and makes detectByFace throw cv::Exception
// rather than return an error code. The accepted 3 × 3 box ending at (512, 600) shows a crop may
// reach the right edge and a longer side of 3 is enough, while 2 is refused.
TEST_F(FaceLandmarkTest, RefusesBoxesWithoutAUsableCrop) {
  const float nan = std::nanf("");
  const FaceBoxAndLandmarks refused[] = {
      box(-1.0f, 10.0f, 100.0f, 100.0f),    // left of the image
      box(400.0f, 500.0f, 512.6f, 590.0f),  // rounds to 513, past the right edge
      box(100.0f, 100.0f, 101.0f, 101.4f),  // 1 x 1
      box(100.0f, 100.0f, 102.0f, 102.0f),  // longer side 2
      box(100.0f, 100.0f, 200.0f, 100.2f),  // no height
      box(nan, 100.0f, 200.0f, 200.0f),    box(100.0f, 100.0f, 3e30f, 200.0f),
  };
  for (const FaceBoxAndLandmarks& face : refused) {
    cv::Rect crop(1, 2, 3, 4);
    EXPECT_FALSE(FaceLandmark::faceCrop(portrait, face, crop)) << face.topLeft.x << " " << face.bottomRight.x;
    EXPECT_EQ(crop, cv::Rect(1, 2, 3, 4));
    Points points;
    EXPECT_THROW(landmark.detectByFace(portrait, face, points), cv::Exception);
  }
  cv::Rect crop;
  EXPECT_TRUE(FaceLandmark::faceCrop(portrait, box(509.0f, 597.0f, 512.0f, 600.0f), crop));
  Points points;
  EXPECT_EQ(landmark.detectByFace(portrait, box(509.0f, 597.0f, 512.0f, 600.0f), points), 0);
  EXPECT_EQ(points.size(), 106u);

  // detect needs a three-channel image: empty, one-channel and four-channel inputs throw.
  EXPECT_THROW(landmark.detect(cv::Mat(), points), cv::Exception);
  EXPECT_THROW(landmark.detect(cv::Mat(50, 50, CV_8UC1, cv::Scalar(3)), points), cv::Exception);
  EXPECT_THROW(landmark.detect(cv::Mat(50, 50, CV_8UC4, cv::Scalar::all(3)), points), cv::Exception);
}

}  // namespace
}  // namespace Pellucor
