#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"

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

}  // namespace
}  // namespace Pellucor
