#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"
#include "face_recognizer/src/image_quality.h"

namespace Pellucor {
namespace {

class HeadOrientationQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recognizer = new FaceRecognizer(ConfigurationOptions(), logger); }
  static void TearDownTestSuite() {
    delete recognizer;
    recognizer = nullptr;
  }
  static std::shared_ptr<spdlog::logger> logger;
  static FaceRecognizer* recognizer;
};

std::shared_ptr<spdlog::logger> HeadOrientationQualityTest::logger;
FaceRecognizer* HeadOrientationQualityTest::recognizer = nullptr;

// Projects the head model with a known pose through the camera the estimate assumes
// (focal length = image width on both axes, principal point at the image centre).
FaceBoxAndLandmarks projectedFace(const cv::Vec3d& rotation, int width, int height) {
  const std::vector<cv::Point3f> model = {{0, 0, 0}, {66, 0, 0}, {33, 35, 35}, {33, 65, 0}};
  const cv::Matx33d camera(width, 0, width / 2.0, 0, width, height / 2.0, 0, 0, 1);
  std::vector<cv::Point2f> projected;
  cv::projectPoints(model, rotation, cv::Vec3d(-30, -20, 400), camera, cv::noArray(), projected);
  FaceBoxAndLandmarks face;
  for (int i = 0; i < 3; ++i) face.landmarks.push_back({projected[i].x, projected[i].y});
  // Mouth corners placed unevenly about the mouth centre: only their midpoint matters.
  face.landmarks.push_back({projected[3].x - 12.0f, projected[3].y - 3.0f});
  face.landmarks.push_back({projected[3].x + 12.0f, projected[3].y + 3.0f});
  return face;
}

TEST_F(HeadOrientationQualityTest, RecoversTheRotationVectorAsPitchYawRoll) {
  const cv::Vec3d poses[] = {{0.10, -0.25, 0.05}, {-0.15, 0.30, -0.12}, {0.0, 0.0, 0.0}};
  for (const cv::Vec3d& pose : poses) {
    SCOPED_TRACE(testing::Message() << pose);
    // 640 x 360: a camera built from the height or with a centred square frame would give
    // another pose.
    const FaceBoxAndLandmarks face = projectedFace(pose, 640, 360);
    float yaw = 99, pitch = 99, roll = 99;
    ASSERT_EQ(recognizer->estimateHeadOrientation(face, 640, 360, yaw, pitch, roll), SUCCESS);
    EXPECT_NEAR(pitch, pose[0], 2e-3);
    EXPECT_NEAR(yaw, pose[1], 2e-3);
    EXPECT_NEAR(roll, pose[2], 2e-3);
  }
}

TEST_F(HeadOrientationQualityTest, TheImageSizeDefinesTheCamera) {
  const cv::Vec3d pose(0.1, -0.2, 0.05);
  const FaceBoxAndLandmarks face = projectedFace(pose, 640, 360);
  float yaw = 0, pitch = 0, roll = 0;
  // The same points seen through the camera of a 640 x 640 image: the principal point
  // moves and the recovered pose changes.
  ASSERT_EQ(recognizer->estimateHeadOrientation(face, 640, 640, yaw, pitch, roll), SUCCESS);
  EXPECT_GT(std::fabs(pitch - pose[0]) + std::fabs(yaw - pose[1]) + std::fabs(roll - pose[2]), 0.05);
}

TEST_F(HeadOrientationQualityTest, UnsolvableFacesLeaveTheAnglesAlone) {
  FaceBoxAndLandmarks coincident;
  coincident.landmarks.assign(5, Point<float>{100.0f, 100.0f});
  FaceBoxAndLandmarks tooFew;
  tooFew.landmarks.assign(3, Point<float>{100.0f, 100.0f});
  for (const FaceBoxAndLandmarks* face : {&coincident, &tooFew}) {
    float yaw = 7, pitch = 8, roll = 9;
    EXPECT_EQ(recognizer->estimateHeadOrientation(*face, 640, 360, yaw, pitch, roll), OPERATION_FAILED);
    EXPECT_EQ(yaw, 7);
    EXPECT_EQ(pitch, 8);
    EXPECT_EQ(roll, 9);
  }
}

TEST_F(HeadOrientationQualityTest, QualityOfFlatAndDetailedChips) {
  cv::Mat uniform(112, 112, CV_8UC3, cv::Scalar::all(128));
  float quality = -1;
  ASSERT_EQ(recognizer->estimateFaceImageQuality(uniform, quality), SUCCESS);
  // Ratio 1: 1 / (1 + e^(8.4763975 * 3.6162593)), about 5e-14.
  EXPECT_GT(quality, 0.0f);
  EXPECT_LT(quality, 1e-12f);

  cv::Mat black = cv::Mat::zeros(112, 112, CV_8UC3);
  ASSERT_EQ(recognizer->estimateFaceImageQuality(black, quality), SUCCESS);
  EXPECT_TRUE(std::isnan(quality));

  cv::Mat chip = cv::imread(PELLUCOR_TESTDATA_DIR "/nn_reference/grace_hopper_chip.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(chip.empty());
  cv::cvtColor(chip, chip, cv::COLOR_BGR2RGB);
  ASSERT_EQ(recognizer->estimateFaceImageQuality(chip, quality), SUCCESS);
  EXPECT_GT(quality, 0.01f);
  EXPECT_LE(quality, 1.0f);

  cv::Mat noise(112, 112, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  float noisy = 0;
  ASSERT_EQ(recognizer->estimateFaceImageQuality(noise, noisy), SUCCESS);
  EXPECT_GT(noisy, 0.99f);
}

double referenceQuality(double ratio) {
  return 1.0 / (1.0 + std::exp(-8.4763975 * (std::log(ratio) - 3.6162593)));
}

TEST(QualityCurve, PassesOneHalfAtItsCentreAndFollowsTheLogistic) {
  EXPECT_NEAR(qualityFromDetailRatio(std::exp(3.6162593f)), 0.5f, 1e-6f);
  const struct {
    float ratio;
    double about;  // as the curve's description gives it
  } cases[] = {{1.0f, 5e-14}, {37.2f, 0.5}, {100.0f, 0.9998}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    const double expected = referenceQuality(c.ratio);
    EXPECT_NEAR(qualityFromDetailRatio(c.ratio), expected, std::max(1e-7, 1e-4 * expected));
    EXPECT_NEAR(expected, c.about, 0.05 * c.about);
  }
  EXPECT_TRUE(std::isnan(qualityFromDetailRatio(std::numeric_limits<float>::quiet_NaN())));
}

// The detail ratio of a chip, with the steps done apart in double precision: grey by the
// standard weights, the orthonormal 2-D DCT-II by its sums, the square roots of the
// coefficients with x + y <= 61, their sum over the constant one.
double referenceDetailRatio(const cv::Mat& rgbChip) {
  const int n = rgbChip.rows;
  std::vector<double> grey(n * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const cv::Vec3b rgb = rgbChip.at<cv::Vec3b>(y, x);
      grey[y * n + x] = std::round(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 255.0;
    }
  }
  const double pi = std::acos(-1.0);
  std::vector<double> basis(n * n);  // basis[k * n + i]: a(k) cos(pi (2i + 1) k / 2n)
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) {
      basis[k * n + i] = std::sqrt((k == 0 ? 1.0 : 2.0) / n) * std::cos(pi * (2 * i + 1) * k / (2.0 * n));
    }
  }
  std::vector<double> rows(n * n, 0.0);  // transformed along x first
  for (int y = 0; y < n; ++y)
    for (int u = 0; u < n; ++u)
      for (int x = 0; x < n; ++x) rows[y * n + u] += basis[u * n + x] * grey[y * n + x];
  double constant = 0.0;
  double sum = 0.0;
  for (int v = 0; v < n; ++v) {
    for (int u = 0; u + v <= 61; ++u) {
      double coefficient = 0.0;
      for (int y = 0; y < n; ++y) coefficient += basis[v * n + y] * rows[y * n + u];
      const double root = std::sqrt(std::abs(coefficient));
      if (u == 0 && v == 0) constant = root;
      sum += root;
    }
  }
  return sum / constant;
}

// A real chip (high on the curve, where only 1 - score tells) and a blurred copy of it (on
// the curve's steep middle).
TEST_F(HeadOrientationQualityTest, QualityOfKnownChipsFollowsTheTransform) {
  cv::Mat chip = cv::imread(PELLUCOR_TESTDATA_DIR "/nn_reference/grace_hopper_chip.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(chip.empty());
  ASSERT_EQ(chip.size(), cv::Size(112, 112));
  cv::cvtColor(chip, chip, cv::COLOR_BGR2RGB);
  cv::Mat blurred;
  cv::GaussianBlur(chip, blurred, cv::Size(0, 0), 3.5);
  for (cv::Mat* image : {&chip, &blurred}) {
    const double ratio = referenceDetailRatio(*image);
    const double expected = referenceQuality(ratio);
    float quality = -1;
    ASSERT_EQ(recognizer->estimateFaceImageQuality(*image, quality), SUCCESS);
    std::printf("detail ratio %.4f: quality %.7f, expected %.7f\n", ratio, quality, expected);
    EXPECT_NEAR(quality, expected, 0.01 * std::min(expected, 1.0 - expected) + 1e-7);
  }
}

}  // namespace
}  // namespace Pellucor
