/*
 * Exercises the facade's object and pose side. It covers getPaddedROI, which cuts a rectangle out
 * of an image and fills whatever lies outside it with a colour. It covers the Impl getters that
 * build the object detector and the pose estimator on first use. It also covers the SDK calls
 * detectObjects, estimatePose and drawPose. The pose tests read back the crop the SDK writes to
 * tmp.jpg. They compare the SDK's key points with those of a PoseEstimator run directly on the
 * same padded crop, shifted by the crop's corner. Files land in the working directory held by
 * workingDir, and the existence checks rely on it not already holding them.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "body_pose/pose_estimator.h"
#include "facade/sdk_impl.h"
#include "objects/object_detector.h"
#include "padded_roi.h"
#include "qz_sdk.h"
#include "scoped_environment.h"
#include "working_dir.h"

namespace Pellucor {
namespace {

namespace fs = std::filesystem;

const cv::Scalar kWhite(255, 255, 255);
// This is the exact message of the runtime_error raised when a model file is missing. EXPECT_STREQ
// compares it character by character.
const char kMissingText[] =
    "Unable to open model file. Be sure to run download_models.sh and set the modelsPath correctly";

// These options point modelsPath at the build's model output so the real models load.
ConfigurationOptions builtModels() {
  ConfigurationOptions options;
  options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  return options;
}

// The noise is uniform over 0 to 255 in each channel and seeded, so each test's image is the same
// on every run and differs visibly from white padding.
cv::Mat noise(int rows, int cols, unsigned seed) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// The aggregate order is label, probability, top-left corner, width, height.
BoundingBox person(float x, float y, float width, float height) {
  return BoundingBox{PERSON, 0.9f, {x, y}, width, height};
}

// inRange with equal bounds marks only pixels exactly equal to colour, so the test passes only
// when every pixel matches. An empty region gives 0 == 0 and passes.
bool allOf(const cv::Mat& region, cv::Scalar colour) {
  cv::Mat different;
  cv::inRange(region, colour, colour, different);
  return cv::countNonZero(different) == region.rows * region.cols;
}

// A rectangle wholly inside the image comes back as a view on the same data. Writing the view's
// pixel (0, 0) therefore changes the image at row 20, column 10.
TEST(PaddedRoi, InsideTheImageIsAView) {
  cv::Mat image = noise(100, 100, 1);
  cv::Mat view = getPaddedROI(image, 10, 20, 30, 40, kWhite);
  ASSERT_EQ(view.size(), cv::Size(30, 40));
  view.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);
  EXPECT_EQ(image.at<cv::Vec3b>(20, 10), cv::Vec3b(1, 2, 3));
  // The whole image is inside too.
  EXPECT_EQ(getPaddedROI(image, 0, 0, 100, 100, kWhite).data, image.data);
}

TEST(PaddedRoi, OutsidePartsAreFilled) {
  const cv::Mat image = noise(100, 100, 2);
  const cv::Scalar colour(7, 8, 9);

  // At (-10, -5) of 50 x 40, the first 10 columns and 5 rows are padding. The remaining 40 x 35
  // equals the image's top-left 40 x 35, and the result is a new buffer.
  const cv::Mat topLeft = getPaddedROI(image, -10, -5, 50, 40, colour);
  ASSERT_EQ(topLeft.size(), cv::Size(50, 40));
  EXPECT_TRUE(allOf(topLeft.colRange(0, 10), colour));
  EXPECT_TRUE(allOf(topLeft.rowRange(0, 5), colour));
  EXPECT_EQ(cv::norm(topLeft(cv::Rect(10, 5, 40, 35)), image(cv::Rect(0, 0, 40, 35)), cv::NORM_INF), 0.0);
  EXPECT_NE(topLeft.data, image.data);

  // At (70, 90) of 40 x 20 on a 100 x 100 image, only columns 70 to 99 (30) and rows 90 to 99 (10)
  // are inside. The rest is padding.
  const cv::Mat bottomRight = getPaddedROI(image, 70, 90, 40, 20, colour);
  ASSERT_EQ(bottomRight.size(), cv::Size(40, 20));
  EXPECT_EQ(cv::norm(bottomRight(cv::Rect(0, 0, 30, 10)), image(cv::Rect(70, 90, 30, 10)), cv::NORM_INF),
            0.0);
  EXPECT_TRUE(allOf(bottomRight.colRange(30, 40), colour));
  EXPECT_TRUE(allOf(bottomRight.rowRange(10, 20), colour));

  // Larger than the image on every side.
  const cv::Mat around = getPaddedROI(image, -3, -4, 110, 120, colour);
  // An offset of (3, 4) places the image at (3, 4) in the result. That leaves 110 - 103 = 7
  // padding columns on the right and 120 - 104 = 16 padding rows at the bottom.
  ASSERT_EQ(around.size(), cv::Size(110, 120));
  EXPECT_EQ(cv::norm(around(cv::Rect(3, 4, 100, 100)), image, cv::NORM_INF), 0.0);
  EXPECT_TRUE(allOf(around.colRange(103, 110), colour));
  EXPECT_TRUE(allOf(around.rowRange(104, 120), colour));
}

// A zero or negative width or height gives an empty Mat. A rectangle with no overlap, even one at
// an x where x + width exceeds the int range, gives pure colour of the requested size.
TEST(PaddedRoi, DegenerateRectangles) {
  const cv::Mat image = noise(100, 100, 3);
  for (const cv::Rect& r : {cv::Rect(10, 10, 0, 5), cv::Rect(10, 10, 5, -1), cv::Rect(-5, -5, -1, -1)}) {
    EXPECT_TRUE(getPaddedROI(image, r.x, r.y, r.width, r.height, kWhite).empty()) << r;
  }
  // No part inside: all colour, of the requested size.
  for (const cv::Rect& r : {cv::Rect(150, 10, 20, 30), cv::Rect(-40, 10, 20, 30), cv::Rect(10, 100, 20, 30),
                            cv::Rect(std::numeric_limits<int>::max() - 5, 0, 20, 30)}) {
    const cv::Mat filled = getPaddedROI(image, r.x, r.y, r.width, r.height, kWhite);
    ASSERT_EQ(filled.size(), cv::Size(20, 30)) << r;
    EXPECT_TRUE(allOf(filled, kWhite)) << r;
  }
  // An empty source image yields only padding.
  EXPECT_TRUE(allOf(getPaddedROI(cv::Mat(), 0, 0, 4, 4, kWhite), kWhite));
}

// The models directory starts empty. The object detector is still made, and made once. The pose
// estimator throws the missing-model error and leaves its slot empty, so after the model file is
// copied in, the next call builds it.
TEST(SdkObjectSlots, GettersCreateOnceAndRetryAFailedPoseModel) {
  TestDir models;
  ConfigurationOptions options;
  options.modelsPath = models.path();
  SDK::Impl impl(options);
  EXPECT_TRUE(impl.objectDetector.empty());
  ObjectDetector* detector = impl.getObjectDetector();
  EXPECT_EQ(impl.getObjectDetector(), detector);

  try {
    impl.getPoseEstimator();
    FAIL() << "created without a model file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kMissingText);
  }
  // The slot being empty after the throw is what lets the later call try again.
  EXPECT_TRUE(impl.poseEstimator.empty());
  fs::copy_file(PoseEstimator::modelFileName(builtModels()), PoseEstimator::modelFileName(options));
  PoseEstimator* estimator = impl.getPoseEstimator();
  ASSERT_NE(estimator, nullptr);
  EXPECT_EQ(impl.getPoseEstimator(), estimator);
}

// With OMP_NUM_THREADS unset, the estimator uses min(8, hardware threads), or 8 when
// hardware_concurrency reports 0. Setting it to 6 caps it at 6: on 16 threads that gives 8, then
// 6; on 4 threads it gives 4 both times.
TEST(SdkObjectOptions, PoseThreadsReachEight) {
  ScopedEnvironment omp("OMP_NUM_THREADS");
  omp.unset();
  const unsigned hardware = std::thread::hardware_concurrency();
  SDK::Impl impl(builtModels());
  EXPECT_EQ(impl.getPoseEstimator()->threadCount(), hardware == 0 ? 8u : std::min(8u, hardware));
  // The environment may only lower it.
  omp.set("6");
  SDK::Impl lowered(builtModels());
  EXPECT_EQ(lowered.getPoseEstimator()->threadCount(), hardware == 0 ? 6u : std::min(6u, hardware));
}

// The comparison uses exact float equality on each field, in order; any difference in count, order
// or value gives false.
bool sameBoxes(const std::vector<BoundingBox>& a, const std::vector<BoundingBox>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].probability != b[i].probability ||
        a[i].topLeft.x != b[i].topLeft.x || a[i].topLeft.y != b[i].topLeft.y || a[i].width != b[i].width ||
        a[i].height != b[i].height) {
      return false;
    }
  }
  return true;
}

// For each detector model, the SDK's boxes must equal those of an ObjectDetector built directly
// from the same options, and the two models must disagree somewhere.
TEST(SdkObjectOptions, TheDetectorModelOptionReachesTheDetector) {
  const cv::Mat image = cv::imread(PELLUCOR_TESTDATA_DIR "/images/bicycle_dog_truck.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  std::vector<BoundingBox> found[2];
  for (int model = 0; model < 2; ++model) {
    SCOPED_TRACE(model);
    ConfigurationOptions options = builtModels();
    options.objectDetectorModel = model;
    SDK sdk(options);
    ASSERT_EQ(sdk.setImage(rgb.data, static_cast<std::uint16_t>(rgb.cols),
                           static_cast<std::uint16_t>(rgb.rows), RGB, 0),
              SUCCESS);
    sdk.detectObjects(found[model]);
    ASSERT_FALSE(found[model].empty());

    // The instance hands its options on to the detector it makes.
    std::vector<BoundingBox> direct;
    ObjectDetector(options).detectMobilenetv2(rgb, direct);
    EXPECT_TRUE(sameBoxes(found[model], direct));
  }
  // The smaller input finds the objects a little differently.
  EXPECT_FALSE(sameBoxes(found[0], found[1]));
}

class SdkObjectsTest : public ::testing::Test {
 protected:
  // The Mat is stored in the member before setImage so the pixel buffer lives as long as the
  // fixture. It must be RGB, 8-bit, three-channel, with each side within 16 bits.
  void setImage(const cv::Mat& rgb) {
    image = rgb;
    ASSERT_EQ(sdk.setImage(image.data, static_cast<std::uint16_t>(image.cols),
                           static_cast<std::uint16_t>(image.rows), RGB, 0),
              SUCCESS);
  }
  // imread returns BGR, so the files the SDK writes are compared in that order.
  static cv::Mat readBgr(const std::string& path) { return cv::imread(path, cv::IMREAD_COLOR); }

  InTestDir workingDir;
  SDK sdk{builtModels()};
  cv::Mat image;
};

// An out-of-range value such as 21 maps to "unknown".
TEST_F(SdkObjectsTest, LabelsComeFromTheDetectorTable) {
  EXPECT_EQ(sdk.getObjectLabelString(PERSON), "person");
  EXPECT_EQ(sdk.getObjectLabelString(BACKGROUND), "background");
  EXPECT_EQ(sdk.getObjectLabelString(static_cast<ObjectLabel>(21)), "unknown");
}

TEST_F(SdkObjectsTest, PersonCropTakesAMarginFromTheWidth) {
  setImage(noise(480, 640, 4));
  std::vector<std::vector<Landmark>> poses;
  // Width first limited to 40 (the image ends at 640), d = 12: (588, 88) of 64 x 224.
  sdk.estimatePose({person(600.0f, 100.0f, 100.0f, 200.0f)}, poses);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].size(), 17u);
  // estimatePose writes each person crop to tmp.jpg in the working directory; reading it back
  // shows the crop's size.
  const cv::Mat crop = readBgr("tmp.jpg");
  ASSERT_EQ(crop.size(), cv::Size(64, 224));
  // JPEG blurs the edge between noise and white a little; well inside, the padding is white.
  EXPECT_GT(cv::mean(crop.colRange(55, 64))[0], 245.0);
  // Image columns 588 to 639 fill crop columns 0 to 51, so columns 52 to 63 are padding. Noise
  // averages near 127, below 160.
  EXPECT_LT(cv::mean(crop.colRange(0, 48))[0], 160.0);

  // A direct run on the same padded crop must give the SDK's points minus the corner (588, 88),
  // with identical scores.
  PoseEstimator estimator(builtModels());
  std::vector<Landmark> direct;
  estimator.estimate(getPaddedROI(image, 588, 88, 64, 224, kWhite).clone(), direct);
  ASSERT_EQ(direct.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_FLOAT_EQ(poses[0][i].x, direct[i].x + 588.0f) << direct[i].name;
    EXPECT_FLOAT_EQ(poses[0][i].y, direct[i].y + 88.0f) << direct[i].name;
    EXPECT_EQ(poses[0][i].score, direct[i].score);
  }
}

// Here d = 101.3 x 0.3, about 30.39, is computed in double and narrowed to float so EXPECT_EQ can
// match bit for bit. The corner is then about (70.31, 19.91). The crop starts at the truncated
// (70, 19) and is 162 x 211, but the points shift by the unrounded corner.
TEST_F(SdkObjectsTest, KeyPointsMoveByTheUnroundedCorner) {
  setImage(noise(300, 400, 5));
  const BoundingBox box = person(100.7f, 50.3f, 101.3f, 150.9f);
  const float d = static_cast<float>(static_cast<double>(101.3f) * 0.3);
  const float x = 100.7f - d;
  const float y = 50.3f - d;
  ASSERT_GT(x - std::trunc(x), 0.2f);  // the corner's fraction shows in the points
  std::vector<std::vector<Landmark>> poses;
  // The DOG box gets no entry, so only the person yields a pose.
  sdk.estimatePose({box, BoundingBox{DOG, 0.8f, {0.0f, 0.0f}, 50.0f, 50.0f}}, poses);
  ASSERT_EQ(poses.size(), 1u);

  PoseEstimator estimator(builtModels());
  std::vector<Landmark> direct;
  estimator.estimate(
      getPaddedROI(image, static_cast<int>(x), static_cast<int>(y), static_cast<int>(101.3f + (d + d)),
                   static_cast<int>(150.9f + (d + d)), kWhite)
          .clone(),
      direct);
  ASSERT_EQ(direct.size(), poses[0].size());
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(poses[0][i].x, direct[i].x + x) << direct[i].name;
    EXPECT_EQ(poses[0][i].y, direct[i].y + y) << direct[i].name;
  }
}

TEST_F(SdkObjectsTest, EveryBoxInsideTheImageGetsKeyPoints) {
  // The margin comes from the width, so on a wide image the crop is far taller than the
  // image: it must still be cut.
  const struct {
    int cols, rows;
    BoundingBox box;
  } cases[] = {
      {1000, 150, person(0.0f, 0.0f, 1000.0f, 150.0f)}, {150, 1000, person(0.0f, 0.0f, 150.0f, 1000.0f)},
      {1000, 150, person(999.0f, 149.0f, 1.0f, 1.0f)},  {1000, 150, person(0.0f, 100.0f, 1000.0f, 50.0f)},
      {640, 64, person(0.0f, 0.0f, 640.0f, 64.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << ", box at " << c.box.topLeft.x << ", "
                                    << c.box.topLeft.y << " of " << c.box.width << " x " << c.box.height);
    setImage(noise(c.rows, c.cols, 9));
    std::vector<std::vector<Landmark>> poses;
    sdk.estimatePose({c.box}, poses);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].size(), 17u);
    // Each crop is width + 2d by height + 2d, truncated. For the 1000 x 150 box, d = 300, so the
    // crop is 1600 x 750. For the 1 x 1 box, d = 0.3, so the crop is 1 x 1.
    const float d = static_cast<float>(static_cast<double>(c.box.width) * 0.3);
    EXPECT_EQ(readBgr("tmp.jpg").size(),
              cv::Size(static_cast<int>(c.box.width + (d + d)), static_cast<int>(c.box.height + (d + d))));
  }
}

// A CAT box or an empty list clears poses and writes no crop, even with no model file, so no model
// is needed until a person appears.
TEST_F(SdkObjectsTest, NoPersonNoCropAndNoModel) {
  setImage(noise(120, 160, 6));
  ConfigurationOptions noModels;
  noModels.modelsPath = workingDir.dir().file("nowhere");
  SDK withoutModel(noModels);
  withoutModel.setImage(image.data, 160, 120, RGB, 0);
  std::vector<std::vector<Landmark>> poses{{Landmark{}}};
  withoutModel.estimatePose({BoundingBox{CAT, 0.9f, {1.0f, 1.0f}, 50.0f, 50.0f}}, poses);
  EXPECT_TRUE(poses.empty());
  withoutModel.estimatePose({}, poses);
  EXPECT_TRUE(poses.empty());
  EXPECT_FALSE(fs::exists("tmp.jpg"));

  // A person needs the model: the missing file surfaces, and again on the next call; no
  // entry is left behind for the person that was not estimated.
  for (int attempt = 0; attempt < 2; ++attempt) {
    poses = {{Landmark{}}};
    try {
      withoutModel.estimatePose({person(10.0f, 10.0f, 40.0f, 80.0f)}, poses);
      FAIL() << "estimated without a model file";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kMissingText);
    }
    EXPECT_TRUE(poses.empty()) << poses.size() << " entries";
  }
  EXPECT_THROW(withoutModel.drawPose("drawn", {}), std::runtime_error);
  EXPECT_FALSE(fs::exists("drawn.jpg"));
}

// With no poses, drawPose writes the current RGB image as BGR. Its file must match an imwrite of
// the converted image in size and pixels.
TEST_F(SdkObjectsTest, DrawPoseWritesTheImageInBgr) {
  setImage(noise(120, 160, 7));
  sdk.drawPose("plain", {});
  cv::Mat bgr;
  cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite("expected.jpg", bgr));
  ASSERT_TRUE(fs::exists("plain.jpg"));
  EXPECT_EQ(fs::file_size("plain.jpg"), fs::file_size("expected.jpg"));
  EXPECT_EQ(cv::norm(readBgr("plain.jpg"), readBgr("expected.jpg"), cv::NORM_INF), 0.0);

  // Fifteen points sit at (80, 60) with score 0.1. The shoulders, at index 5 and 6, sit at columns
  // 30 and 130 of row 60 with score 0.9, so column 80 lies between them.
  std::vector<Landmark> points(17, Landmark{80.0f, 60.0f, 0.1f, ""});
  points[5] = Landmark{30.0f, 60.0f, 0.9f, "left shoulder"};
  points[6] = Landmark{130.0f, 60.0f, 0.9f, "right shoulder"};
  const cv::Mat before = image.clone();
  sdk.drawPose("posed", {points});
  // Drawing goes onto a copy; the stored image keeps its pixels.
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "the current image is not drawn into";
  const cv::Mat posed = readBgr("posed.jpg");
  ASSERT_EQ(posed.size(), image.size());
  // A red skeleton line in RGB is stored as red: high in the file's third (R) channel.
  const cv::Vec3b onLine = posed.at<cv::Vec3b>(60, 80);
  EXPECT_GT(onLine[2], 180);
  EXPECT_LT(onLine[0], 90);
  const cv::Vec3b onPoint = posed.at<cv::Vec3b>(60, 30);
  EXPECT_GT(onPoint[1], 180);
}

// With no image set, detectObjects and estimatePose clear their outputs and drawPose writes no
// file.
TEST_F(SdkObjectsTest, NothingHappensWithoutAnImage) {
  std::vector<BoundingBox> boxes{BoundingBox{}};
  sdk.detectObjects(boxes);
  EXPECT_TRUE(boxes.empty());
  std::vector<std::vector<Landmark>> poses{{}};
  sdk.estimatePose({person(0.0f, 0.0f, 10.0f, 10.0f)}, poses);
  EXPECT_TRUE(poses.empty());
  sdk.drawPose("none", poses);
  EXPECT_FALSE(fs::exists("tmp.jpg"));
  EXPECT_FALSE(fs::exists("none.jpg"));
}

// A 1 x 1 image with a 1 x 1 person still yields 17 points.
TEST_F(SdkObjectsTest, DegenerateImagesAndBoxes) {
  cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(30, 60, 90));
  setImage(pixel);
  std::vector<BoundingBox> boxes;
  sdk.detectObjects(boxes);
  std::vector<std::vector<Landmark>> poses;
  sdk.estimatePose({person(0.0f, 0.0f, 1.0f, 1.0f)}, poses);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].size(), 17u);

  setImage(noise(100, 100, 8));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  sdk.estimatePose({person(-50.0f, -40.0f, 220.0f, 230.0f),  // beyond every side
                    person(500.0f, 500.0f, 20.0f, 20.0f),    // wholly outside
                    person(nan, 10.0f, 20.0f, 20.0f), person(-1e9f, -1e9f, 2e9f, 2e9f),
                    person(10.0f, 10.0f, -30.0f, 20.0f),
                    person(10.0f, 10.0f, inf, 20.0f)},  // the image's edge limits the width
                   poses);
  // One entry per person is expected. Only the box reaching beyond every side and the
  // infinite-width box yield points; the other four give empty entries.
  ASSERT_EQ(poses.size(), 6u) << "one entry per person";
  EXPECT_EQ(poses[0].size(), 17u);
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(poses[i].empty()) << i;
  EXPECT_EQ(poses[5].size(), 17u);
  sdk.drawPose("degenerate", poses);
  EXPECT_TRUE(fs::exists("degenerate.jpg"));
}

}  // namespace
}  // namespace Pellucor
