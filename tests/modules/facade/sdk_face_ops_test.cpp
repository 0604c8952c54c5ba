// The facade's per-face operations on synthetic images, where the expected chip, pose and
// quality are known exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qz_sdk.h"
#include "test_dir.h"

namespace Pellucor {
namespace {

namespace fs = std::filesystem;

const float kTemplate[5][2] = {{38.2946f, 51.6963f},
                               {73.5318f, 51.5014f},
                               {56.0252f, 71.7366f},
                               {41.5493f, 92.3655f},
                               {70.7299f, 92.2041f}};

// A face whose landmarks are the chip template doubled and moved into a grey 640 x 360 frame.
FaceBoxAndLandmarks frameFace() {
  FaceBoxAndLandmarks face;
  face.topLeft = {200, 60};
  face.bottomRight = {430, 300};
  face.score = 0.9f;
  for (const auto& t : kTemplate) face.landmarks.push_back({2.0f * t[0] + 200.0f, 2.0f * t[1] + 60.0f});
  return face;
}

FaceBoxAndLandmarks coincidentFace() {
  FaceBoxAndLandmarks face = frameFace();
  face.landmarks.assign(5, Point<float>{300.0f, 150.0f});
  return face;
}

class SdkFaceOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame.assign(640 * 360 * 3, 90);
    ASSERT_EQ(sdk.setImage(frame.data(), 640, 360, RGB, 0), SUCCESS);
  }
  std::vector<std::uint8_t> frame;
  SDK sdk;
};

TEST_F(SdkFaceOpsTest, ExtractAlignedFaceFillsExactlyTheChip) {
  const struct {
    int left, top, right, bottom;
    float scale;
    size_t bytes;
  } cases[] = {{0, 0, 0, 0, 1.0f, 112 * 112 * 3},
               {10, 0, 10, 0, 1.0f, 132 * 112 * 3},
               {0, 0, 0, 0, 0.5f, 56 * 56 * 3},
               {0, 0, 0, 0, 2.0f, 224 * 224 * 3},
               {1, 1, 1, 1, 1.5f, 171 * 171 * 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A sentinel tail catches any write past the chip.
    std::vector<std::uint8_t> buffer(c.bytes + 64, 0xEE);
    ASSERT_EQ(sdk.extractAlignedFace(frameFace(), buffer.data(), c.left, c.top, c.right, c.bottom, c.scale),
              SUCCESS);
    // The whole chip comes from the grey frame.
    for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(buffer[i], 90) << i;
    for (size_t i = c.bytes; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
  }
}

TEST_F(SdkFaceOpsTest, DegenerateLandmarksFailWithoutTouchingOutputs) {
  std::vector<std::uint8_t> chip(112 * 112 * 3, 0xAB);
  EXPECT_EQ(sdk.extractAlignedFace(coincidentFace(), chip.data(), 0, 0, 0, 0, 1.0f), OPERATION_FAILED);
  EXPECT_EQ(chip, std::vector<std::uint8_t>(112 * 112 * 3, 0xAB));
  EXPECT_EQ(sdk.extractAlignedFace(frameFace(), chip.data(), 0, 0, 0, 0, 0.0f), OPERATION_FAILED);
  EXPECT_EQ(sdk.extractAlignedFace(frameFace(), chip.data(), 0, 0, 0, 0, std::nanf("")), OPERATION_FAILED);
  EXPECT_EQ(sdk.extractAlignedFace(frameFace(), chip.data(), 0, 0, 0, 0, 1e30f), OPERATION_FAILED);
  EXPECT_EQ(chip, std::vector<std::uint8_t>(112 * 112 * 3, 0xAB));

  MaskLabel mask = NO_MASK;
  float score = 42.0f;
  EXPECT_EQ(sdk.detectMask(coincidentFace(), mask, score), OPERATION_FAILED);
  EXPECT_EQ(mask, NO_MASK);
  EXPECT_EQ(score, 42.0f);
  GlassesLabel glasses = GLASSES;
  EXPECT_EQ(sdk.detectGlasses(coincidentFace(), glasses), OPERATION_FAILED);
  EXPECT_EQ(glasses, GLASSES);
}

// Without a current image (none set yet, a file that could not be read, an empty buffer)
// the face operations fail with a code and leave their outputs alone.
TEST(SdkFaceOpsWithoutImage, FailWithoutTouchingOutputs) {
  SDK fresh;
  SDK unreadable;
  ASSERT_EQ(unreadable.setImage(std::string("/nonexistent/face.png")), IMAGE_READ_FAILED);
  SDK empty;
  ASSERT_EQ(empty.setImage(nullptr, 0, 0, RGB, 0), SUCCESS);
  for (SDK* sdk : {&fresh, &unreadable, &empty}) {
    std::vector<std::uint8_t> chip(112 * 112 * 3, 0xAB);
    EXPECT_EQ(sdk->extractAlignedFace(frameFace(), chip.data(), 0, 0, 0, 0, 1.0f), OPERATION_FAILED);
    EXPECT_EQ(chip, std::vector<std::uint8_t>(112 * 112 * 3, 0xAB));
    MaskLabel mask = NO_MASK;
    float score = 42.0f;
    EXPECT_EQ(sdk->detectMask(frameFace(), mask, score), OPERATION_FAILED);
    EXPECT_EQ(score, 42.0f);
    GlassesLabel glasses = GLASSES;
    EXPECT_EQ(sdk->detectGlasses(frameFace(), glasses), OPERATION_FAILED);
    EXPECT_EQ(glasses, GLASSES);
  }
}

// The image library warps no image with a side of 32767 or more; a face in such an image is
// aligned all the same, to the chip it has in a small image of its own.
TEST(SdkFaceOpsLargeImages, FacesInImagesTooLargeToWarpAreAligned) {
  cv::Mat small(360, 640, CV_8UC3);
  cv::randu(small, cv::Scalar::all(0), cv::Scalar::all(256));
  SDK reference;
  ASSERT_EQ(reference.setImage(small.data, 640, 360, RGB, 0), SUCCESS);
  std::vector<std::uint8_t> expected(132 * 122 * 3);
  ASSERT_EQ(reference.extractAlignedFace(frameFace(), expected.data(), 10, 5, 10, 5, 1.0f), SUCCESS);

  for (const cv::Size& size : {cv::Size(40000, 400), cv::Size(700, 32767)}) {
    SCOPED_TRACE(size);
    cv::Mat large(size, CV_8UC3, cv::Scalar::all(7));
    const cv::Point at(size.width - 650, size.height - 370);
    small.copyTo(large(cv::Rect(at, small.size())));
    FaceBoxAndLandmarks face = frameFace();
    for (auto& point : face.landmarks) {
      point.x += static_cast<float>(at.x);
      point.y += static_cast<float>(at.y);
    }
    SDK sdk;
    ASSERT_EQ(sdk.setImage(large.data, static_cast<std::uint16_t>(size.width),
                           static_cast<std::uint16_t>(size.height), RGB, 0),
              SUCCESS);
    std::vector<std::uint8_t> chip(expected.size());
    ASSERT_EQ(sdk.extractAlignedFace(face, chip.data(), 10, 5, 10, 5, 1.0f), SUCCESS);
    int largest = 0;
    for (size_t i = 0; i < chip.size(); ++i) largest = std::max(largest, std::abs(chip[i] - expected[i]));
    EXPECT_LE(largest, 1);
    MaskLabel mask = MASK;
    float score = 42.0f;
    EXPECT_EQ(sdk.detectMask(face, mask, score), SUCCESS);
    GlassesLabel glasses = GLASSES;
    EXPECT_EQ(sdk.detectGlasses(face, glasses), SUCCESS);
  }
}

// One face of one image is aligned once and its chip reused: the chip must still be that of
// the face asked for and of the image set last, also when a new image arrives in the same
// buffer, and the classifiers and the template must read the same chip as the extraction.
TEST(SdkFaceOpsChipReuse, ChipFollowsTheCurrentImageAndFace) {
  cv::Mat frame(360, 640, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  const cv::Mat firstPixels = frame.clone();
  FaceBoxAndLandmarks moved = frameFace();
  for (auto& point : moved.landmarks) point.x += 40.0f;

  // Every chip as a fresh instance cuts it: nothing reused.
  auto freshChip = [](const cv::Mat& image, const FaceBoxAndLandmarks& face) {
    SDK fresh;
    std::vector<std::uint8_t> chip(112 * 112 * 3);
    EXPECT_EQ(fresh.setImage(image.data, 640, 360, RGB, 0), SUCCESS);
    EXPECT_EQ(fresh.extractAlignedFace(face, chip.data(), 0, 0, 0, 0, 1.0f), SUCCESS);
    return chip;
  };
  auto chipOf = [](SDK& sdk, const FaceBoxAndLandmarks& face) {
    std::vector<std::uint8_t> chip(112 * 112 * 3, 0xAB);
    EXPECT_EQ(sdk.extractAlignedFace(face, chip.data(), 0, 0, 0, 0, 1.0f), SUCCESS);
    return chip;
  };

  SDK sdk;
  ASSERT_EQ(sdk.setImage(frame.data, 640, 360, RGB, 0), SUCCESS);
  MaskLabel mask = MASK;
  float score = 0.0f;
  ASSERT_EQ(sdk.detectMask(frameFace(), mask, score), SUCCESS);
  EXPECT_EQ(chipOf(sdk, frameFace()), freshChip(firstPixels, frameFace()));
  EXPECT_EQ(chipOf(sdk, moved), freshChip(firstPixels, moved));
  EXPECT_EQ(chipOf(sdk, frameFace()), freshChip(firstPixels, frameFace()));

  // A template of the face is the template of its chip.
  Faceprint fromFace, fromChip;
  ASSERT_EQ(sdk.getFaceFeatureVector(frameFace(), fromFace), SUCCESS);
  std::vector<std::uint8_t> chip = chipOf(sdk, frameFace());
  ASSERT_EQ(sdk.getFaceFeatureVector(chip.data(), fromChip), SUCCESS);
  EXPECT_EQ(fromFace.featureVector, fromChip.featureVector);

  // The next frame in the same buffer.
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  ASSERT_EQ(sdk.setImage(frame.data, 640, 360, RGB, 0), SUCCESS);
  EXPECT_EQ(chipOf(sdk, frameFace()), freshChip(frame, frameFace()));
  EXPECT_NE(chipOf(sdk, frameFace()), freshChip(firstPixels, frameFace()));

  // Margins and scales other than none and 1 are cut as asked, not from the kept chip.
  std::vector<std::uint8_t> wide(132 * 112 * 3);
  ASSERT_EQ(sdk.extractAlignedFace(frameFace(), wide.data(), 10, 0, 10, 0, 1.0f), SUCCESS);
  SDK fresh;
  ASSERT_EQ(fresh.setImage(frame.data, 640, 360, RGB, 0), SUCCESS);
  std::vector<std::uint8_t> freshWide(wide.size());
  ASSERT_EQ(fresh.extractAlignedFace(frameFace(), freshWide.data(), 10, 0, 10, 0, 1.0f), SUCCESS);
  EXPECT_EQ(wide, freshWide);
}

TEST_F(SdkFaceOpsTest, ClassifiersAnswerOnAnAlignableFace) {
  MaskLabel mask = MASK;
  float score = 42.0f;
  EXPECT_EQ(sdk.detectMask(frameFace(), mask, score), SUCCESS);
  EXPECT_NE(score, 42.0f);
  GlassesLabel glasses = GLASSES;
  EXPECT_EQ(sdk.detectGlasses(frameFace(), glasses), SUCCESS);
}

// Points of the head model seen through the camera the estimate assumes for an image of
// the given size.
FaceBoxAndLandmarks projectedFace(const cv::Vec3d& rotation, int width, int height) {
  const std::vector<cv::Point3f> model = {{0, 0, 0}, {66, 0, 0}, {33, 35, 35}, {33, 65, 0}};
  const cv::Matx33d camera(width, 0, width / 2.0, 0, width, height / 2.0, 0, 0, 1);
  std::vector<cv::Point2f> p;
  cv::projectPoints(model, rotation, cv::Vec3d(-30, -20, 400), camera, cv::noArray(), p);
  FaceBoxAndLandmarks face = frameFace();
  face.landmarks = {
      {p[0].x, p[0].y}, {p[1].x, p[1].y}, {p[2].x, p[2].y}, {p[3].x - 9, p[3].y}, {p[3].x + 9, p[3].y}};
  return face;
}

TEST_F(SdkFaceOpsTest, HeadOrientationUsesTheCurrentImageSize) {
  const cv::Vec3d pose(0.12, -0.2, 0.04);
  const FaceBoxAndLandmarks face = projectedFace(pose, 640, 360);
  float yaw = 0, pitch = 0, roll = 0;
  ASSERT_EQ(sdk.estimateHeadOrientation(face, yaw, pitch, roll), SUCCESS);
  EXPECT_NEAR(pitch, pose[0], 2e-3);
  EXPECT_NEAR(yaw, pose[1], 2e-3);
  EXPECT_NEAR(roll, pose[2], 2e-3);

  // The same face record against a current image of another size gives another answer.
  std::vector<std::uint8_t> square(360 * 360 * 3, 90);
  ASSERT_EQ(sdk.setImage(square.data(), 360, 360, RGB, 0), SUCCESS);
  float yaw2 = 0, pitch2 = 0, roll2 = 0;
  ASSERT_EQ(sdk.estimateHeadOrientation(face, yaw2, pitch2, roll2), SUCCESS);
  EXPECT_GT(std::fabs(pitch2 - pitch) + std::fabs(yaw2 - yaw) + std::fabs(roll2 - roll), 0.05);

  float untouched = 5.0f;
  float p = 5.0f, r = 5.0f;
  EXPECT_EQ(sdk.estimateHeadOrientation(coincidentFace(), untouched, p, r), OPERATION_FAILED);
  EXPECT_EQ(untouched, 5.0f);
}

// Landmarks that pin no pose are refused before the solver, whose answer for them differs
// between processors (AArch64's reports success for coincident points); the outputs stay.
TEST_F(SdkFaceOpsTest, HeadOrientationRefusesLandmarksThatPinNoPose) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Eyes, nose tip, mouth corners (the mouth's centre is the fourth point).
  const struct {
    const char* what;
    std::vector<Point<float>> landmarks;
  } cases[] = {
      {"all coincident", {{300, 150}, {300, 150}, {300, 150}, {300, 150}, {300, 150}}},
      {"eyes coincident", {{300, 150}, {300, 150}, {310, 170}, {295, 190}, {315, 190}}},
      {"nose on the eye line", {{280, 150}, {320, 150}, {300, 150}, {290, 190}, {310, 190}}},
      {"mouth on the eye line", {{280, 150}, {320, 150}, {300, 170}, {330, 150}, {350, 150}}},
      {"all on one line", {{280, 140}, {300, 150}, {320, 160}, {330, 165}, {350, 175}}},
      {"a coordinate not a number", {{280, 150}, {320, 150}, {300, 170}, {nan, 190}, {310, 190}}},
      {"an infinite coordinate", {{280, 150}, {inf, 150}, {300, 170}, {290, 190}, {310, 190}}},
  };
  for (const auto& c : cases) {
    FaceBoxAndLandmarks face = frameFace();
    face.landmarks = c.landmarks;
    float yaw = 5.0f, pitch = 6.0f, roll = 7.0f;
    EXPECT_EQ(sdk.estimateHeadOrientation(face, yaw, pitch, roll), OPERATION_FAILED) << c.what;
    EXPECT_EQ(yaw, 5.0f) << c.what;
    EXPECT_EQ(pitch, 6.0f) << c.what;
    EXPECT_EQ(roll, 7.0f) << c.what;
  }
}

TEST(SdkFaceOps, QualityNeedsNoCurrentImage) {
  SDK sdk;
  std::vector<std::uint8_t> chip(112 * 112 * 3, 128);
  float quality = -1.0f;
  ASSERT_EQ(sdk.estimateFaceImageQuality(chip.data(), quality), SUCCESS);
  EXPECT_LT(quality, 1e-12f);
  EXPECT_EQ(chip, std::vector<std::uint8_t>(112 * 112 * 3, 128));
}

TEST(SdkFaceOps, SaveFaceImageWritesJpegAndSwapsTheBuffer) {
  const TestDir tempDir("sdk_face_save");
  const fs::path dir = tempDir.path();
  SDK sdk;
  // A pure red chip in RGB order.
  std::vector<std::uint8_t> chip(112 * 112 * 3, 0);
  for (size_t i = 0; i < chip.size(); i += 3) chip[i] = 250;

  const std::string first = (dir / "first").string();
  sdk.saveFaceImage(chip.data(), first);
  EXPECT_EQ(chip[0], 0);
  EXPECT_EQ(chip[2], 250);
  sdk.saveFaceImage(chip.data(), (dir / "second").string());
  EXPECT_EQ(chip[0], 250);

  // The writer takes BGR: the first file shows red, the second blue.
  const cv::Mat a = cv::imread(first + ".jpg", cv::IMREAD_COLOR);
  const cv::Mat b = cv::imread((dir / "second.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.size(), cv::Size(112, 112));
  const cv::Vec3b pa = a.at<cv::Vec3b>(56, 56);
  const cv::Vec3b pb = b.at<cv::Vec3b>(56, 56);
  EXPECT_GT(pa[2], 200);
  EXPECT_LT(pa[0], 40);
  EXPECT_GT(pb[0], 200);
  EXPECT_LT(pb[2], 40);
}

}  // namespace
}  // namespace Pellucor
