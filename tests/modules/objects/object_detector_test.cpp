/*
 * Checks the object detector's pieces one by one and then the whole detector on a stored image.
 * Pure static steps come first: input sizing, pixel normalisation, conversion of an output row
 * into a box, and the thread count drawn from hardware and OMP_NUM_THREADS. Tests that need a
 * built detector share one instance, which the fixture creates before the suite's first test and
 * deletes after its last. Those tests cover label names, captions, drawing with clamping, skipping
 * of boxes that cannot be drawn, agreement with stored reference activations, and degenerate
 * images.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input_pixels.h"
#include "objects/object_detector.h"
#include "test_files.h"
#include "util/thread_count.h"

namespace Pellucor {
namespace {

// Reads an RGB image from the test data's images directory.
cv::Mat readRgb(const std::string& file) {
  return rgbImage(std::string(PELLUCOR_TESTDATA_DIR) + "/images/" + file);
}

// Each case gives the full and the reduced input sizes. For example, 640 x 360 gives 512 x 288 and
// 288 x 160, and 100 x 50 is enlarged to 512 x 256; every side is a multiple of 32.
TEST(ObjectDetectorInput, SidesNearTheBaseAndAtMostTheCapInStepsOf32) {
  const struct {
    int w, h;
    cv::Size full, reduced;
  } cases[] = {{640, 360, {512, 288}, {288, 160}},   {360, 640, {288, 512}, {160, 288}},
               {1920, 1080, {512, 288}, {288, 160}}, {1280, 960, {480, 352}, {288, 224}},
               {300, 300, {352, 352}, {224, 224}},   {100, 50, {512, 256}, {288, 160}}};
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectDetector::inputSize(c.w, c.h, 0), c.full) << c.w << " x " << c.h;
    EXPECT_EQ(ObjectDetector::inputSize(c.w, c.h, 1), c.reduced) << c.w << " x " << c.h;
    // Only 1 selects the reduced input.
    EXPECT_EQ(ObjectDetector::inputSize(c.w, c.h, 7), c.full) << c.w << " x " << c.h;
  }
  // A side that rounds to nothing, and empty images, give no input at all.
  EXPECT_EQ(ObjectDetector::inputSize(1000, 1, 0).height, 0);
  EXPECT_EQ(ObjectDetector::inputSize(0, 0, 0), cv::Size(0, 0));
}

// Each channel keeps its place and is normalised as (value - 127.5) × 0.0078431377, the float
// nearest 1/127.5, which maps 0..255 onto -1..1.
TEST(ObjectDetectorInput, ChannelsKeepTheirOrderAroundTheMean127_5) {
  const std::vector<ColouredPixel> pixels = {
      {0, 0, {255, 0, 10}}, {5, 3, {0, 128, 200}}, {63, 31, {127, 128, 1}}, {40, 20, {90, 17, 254}}};
  const cv::Mat image = noiseWith(32, 64, pixels);
  const float mean[3] = {127.5f, 127.5f, 127.5f};
  expectNormalisedPixels(ObjectDetector::prepareInput(image, image.size()), pixels, mean,
                         0.007843137718737125f);
}

// Row layout: label, probability, then the corners x1, y1, x2, y2 as fractions of the image. Here
// 0.25 × 640 = 160, 0.1 × 360 = 36, (0.75 - 0.25) × 640 = 320 and (0.9 - 0.1) × 360 = 288.
TEST(ObjectDetectorOutput, RowBecomesABoxInImagePixels) {
  const float row[6] = {15.0f, 0.9f, 0.25f, 0.1f, 0.75f, 0.9f};
  const BoundingBox box = ObjectDetector::boxFromRow(row, 640.0f, 360.0f);
  EXPECT_EQ(box.label, PERSON);
  EXPECT_FLOAT_EQ(box.probability, 0.9f);
  EXPECT_FLOAT_EQ(box.topLeft.x, 160.0f);
  EXPECT_FLOAT_EQ(box.topLeft.y, 36.0f);
  EXPECT_FLOAT_EQ(box.width, 320.0f);
  EXPECT_FLOAT_EQ(box.height, 288.0f);

  // The far edge less the corner is rounded once: with separate roundings this width would
  // come out one unit in the last place different.
  const float odd[6] = {7.0f, 0.5f, 0.3333333f, 0.1f, 0.7777777f, 0.3f};
  const BoundingBox fused = ObjectDetector::boxFromRow(odd, 333.0f, 77.0f);
  EXPECT_EQ(fused.width, std::fma(333.0f, odd[4], -(333.0f * odd[2])));
  EXPECT_EQ(fused.height, std::fma(77.0f, odd[5], -(77.0f * odd[3])));
}

// The cap is 4. A known hardware count lowers it (2 gives 2, and 0 is ignored). OMP_NUM_THREADS
// lowers it only when it starts with a positive number ("2x" gives 2, while "0", "-1" and "two"
// are ignored), and it never raises it ("6" stays 4).
TEST(ObjectDetectorThreads, FourLoweredByHardwareAndEnvironment) {
  const struct {
    unsigned hardware;
    const char* omp;
    unsigned expected;
  } cases[] = {{8, nullptr, 4}, {8, "2", 2},  {8, "0", 4},     {8, "6", 4},     {8, "two", 4},
               {8, "2x", 2},    {8, "-1", 4}, {2, nullptr, 2}, {0, nullptr, 4}, {3, "3", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(inferenceThreadCount(4, HardwareLimit::kApplies, c.hardware, c.omp), c.expected)
        << c.hardware << " " << (c.omp ? c.omp : "(unset)");
  }
  ::setenv("OMP_NUM_THREADS", "2", 1);
  EXPECT_EQ(ObjectDetector(ConfigurationOptions()).threadCount(), 2u);
  ::setenv("OMP_NUM_THREADS", "text", 1);
  // With unreadable text in the variable, the count matches the hardware-only result.
  EXPECT_EQ(ObjectDetector(ConfigurationOptions()).threadCount(),
            inferenceThreadCount(4, HardwareLimit::kApplies, std::thread::hardware_concurrency(), nullptr));
  ::setenv("OMP_NUM_THREADS", "2", 1);
}

class ObjectDetectorTest : public ::testing::Test {
 protected:
  // One detector is shared by every test of this suite.
  static void SetUpTestSuite() { detector = new ObjectDetector(ConfigurationOptions()); }
  static void TearDownTestSuite() {
    delete detector;
    detector = nullptr;
  }
  static ObjectDetector* detector;
};
ObjectDetector* ObjectDetectorTest::detector = nullptr;

TEST_F(ObjectDetectorTest, NamesTheClasses) {
  const struct {
    int label;
    const char* name;
  } cases[] = {{0, "background"}, {15, "person"},  {11, "diningtable"},
               {20, "tvmonitor"}, {21, "unknown"}, {-1, "unknown"}};
  // 15 is person, 11 diningtable, 20 tvmonitor; 21 and -1 lie outside the names and read
  // "unknown".
  for (const auto& c : cases)
    EXPECT_EQ(detector->getLabelAsString(static_cast<ObjectLabel>(c.label)), c.name);
}

TEST_F(ObjectDetectorTest, CaptionNamesClassAndPercent) {
  BoundingBox box{PERSON, 0.987f, {10.0f, 2.0f}, 50.0f, 40.0f};
  // The percentage carries one decimal: 0.987 gives 98.7%, 1.0 gives 100.0%, and label 8 names
  // cat.
  EXPECT_EQ(ObjectDetector::caption(box), "person 98.7%");
  box.label = static_cast<ObjectLabel>(8);
  box.probability = 1.0f;
  EXPECT_EQ(ObjectDetector::caption(box), "cat 100.0%");
}

TEST_F(ObjectDetectorTest, DrawsBoxAndCaptionClampedIntoTheImage) {
  cv::Mat image(120, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Mat shared = image;  // drawing lands in the caller's pixels
  int baseLine = 0;
  // The caption size the checks below expect, measured with the same font, scale and thickness.
  const cv::Size text = cv::getTextSize("person 98.7%", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseLine);

  // Near the top: the caption would start above the image and starts at row 0 instead.
  detector->drawObjects(image, {BoundingBox{PERSON, 0.987f, {10.7f, 2.0f}, 50.9f, 40.2f}});
  // (10, 2) of 50 x 40 once truncated: the left edge is column 10, the bottom edge row 41.
  EXPECT_EQ(shared.at<cv::Vec3b>(30, 10), cv::Vec3b(255, 0, 0));
  // Bottom edge: row 2 + 40 - 1 = 41; row 42 is already outside.
  EXPECT_EQ(shared.at<cv::Vec3b>(41, 30), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(shared.at<cv::Vec3b>(42, 30), cv::Vec3b(0, 0, 0));
  // Right edge: column 10 + 50 - 1 = 59.
  EXPECT_EQ(shared.at<cv::Vec3b>(30, 59), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(shared.at<cv::Vec3b>(60, 30), cv::Vec3b(0, 0, 0)) << "only the outline is drawn";
  // The caption box spans columns 10 to 10 + width - 1 and rows 0 to height + baseline - 1;
  // its corners are white (the text never reaches them).
  EXPECT_EQ(shared.at<cv::Vec3b>(0, 10), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(shared.at<cv::Vec3b>(text.height + baseLine - 1, 10 + text.width - 1), cv::Vec3b(255, 255, 255));
  // Just past the caption's lower right corner the image is untouched.
  EXPECT_EQ(shared.at<cv::Vec3b>(text.height + baseLine + 1, 10 + text.width + 1), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(shared.at<cv::Vec3b>(0, 9), cv::Vec3b(0, 0, 0));
  int dark = 0;
  // Counts black pixels inside the white caption box, where only the text can leave them.
  for (int r = 0; r < text.height + baseLine; ++r) {
    for (int c = 10; c < 10 + text.width; ++c) dark += shared.at<cv::Vec3b>(r, c) == cv::Vec3b(0, 0, 0);
  }
  EXPECT_GT(dark, 20) << "the caption's black text";

  // Near the right edge: the caption is moved left to end at the image's last column.
  image.setTo(cv::Scalar(0, 0, 0));
  detector->drawObjects(image, {BoundingBox{PERSON, 0.987f, {180.0f, 80.0f}, 15.0f, 20.0f}});
  // With room above the box, the caption sits directly over it, starting text.height + baseline
  // rows above y = 80.
  const int top = static_cast<int>(80.0f - text.height - baseLine);
  EXPECT_EQ(shared.at<cv::Vec3b>(top, 199), cv::Vec3b(255, 255, 255));
  // The caption's right end is clamped to column 199, so it starts at column 200 - width; the
  // column before that stays black.
  EXPECT_EQ(shared.at<cv::Vec3b>(top, 200 - text.width), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(shared.at<cv::Vec3b>(top, 200 - text.width - 1), cv::Vec3b(0, 0, 0));
}

TEST_F(ObjectDetectorTest, BoxesBeyondIntAreNotDrawn) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  cv::Mat image(60, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  // NaN and infinite coordinates or sizes, and values beyond the int range such as 3e9 or a 6e9
  // span, are all skipped.
  const std::vector<BoundingBox> skipped = {
      {PERSON, 0.9f, {nan, 10.0f}, 20.0f, 20.0f},  {PERSON, 0.9f, {10.0f, inf}, 20.0f, 20.0f},
      {PERSON, 0.9f, {10.0f, 10.0f}, nan, 20.0f},  {PERSON, 0.9f, {10.0f, 10.0f}, 20.0f, -inf},
      {PERSON, 0.9f, {3e9f, 10.0f}, 20.0f, 20.0f}, {PERSON, 0.9f, {-3e9f, -3e9f}, 6e9f, 6e9f},
      {PERSON, 0.9f, {10.0f, 10.0f}, 2e9f, 20.0f},
  };
  detector->drawObjects(image, skipped);
  // reshape(1) lets countNonZero count every channel value; zero means nothing was drawn.
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  // Boxes of any size that fits are drawn, the ones after a skipped box included.
  std::vector<BoundingBox> mixed = skipped;
  // This box spans -5e8 to 5e8, which fits an int; row 30 is its top edge, drawn across column 50.
  mixed.push_back({PERSON, 0.9f, {-5e8f, 30.0f}, 1e9f, 20.0f});
  detector->drawObjects(image, mixed);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 50), cv::Vec3b(255, 0, 0));
}

TEST_F(ObjectDetectorTest, AgreesWithTheReferenceActivations) {
  const std::string dir = std::string(PELLUCOR_TESTDATA_DIR) + "/nn_reference/mobilenetv2_yolov3/";
  const cv::Mat image = readRgb("bicycle_dog_truck.jpg");
  ASSERT_FALSE(image.empty());
  // For this image the full input is 480 x 352.
  const cv::Size size = ObjectDetector::inputSize(image.cols, image.rows, 0);
  ASSERT_EQ(size, cv::Size(480, 352));

  const ncnn::Mat input = ObjectDetector::prepareInput(image, size);
  const std::vector<float> reference = readFloats(dir + "bicycle_dog_truck.input.f32");
  ASSERT_EQ(reference.size(), static_cast<size_t>(3 * 352 * 480));
  float worst = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 352; ++y) {
      const float* row = input.channel(c).row(y);
      for (int x = 0; x < 480; ++x) {
        // The reference is laid out channel by channel, then row by row, so value (c, y, x) sits
        // at index (c × 352 + y) × 480 + x.
        worst = std::max(worst, std::abs(row[x] - reference[(static_cast<size_t>(c) * 352 + y) * 480 + x]));
      }
    }
  }
  EXPECT_LT(worst, 0.01f) << "input differs from the reference preprocessing";

  std::vector<BoundingBox> boxes;
  detector->detectMobilenetv2(image, boxes);
  const std::vector<float> rows = readFloats(dir + "bicycle_dog_truck.detection_out.f32");
  // The reference holds six floats per box, in the row layout checked above.
  ASSERT_EQ(boxes.size(), rows.size() / 6);
  const float w = static_cast<float>(image.cols);
  const float h = static_cast<float>(image.rows);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const float* r = &rows[i * 6];
    EXPECT_EQ(boxes[i].label, static_cast<ObjectLabel>(static_cast<int>(r[0]))) << i;
    EXPECT_NEAR(boxes[i].probability, r[1], 0.01f) << i;
    // Positions may differ from the reference by 2 pixels and sizes by 3, after scaling by the
    // image size.
    EXPECT_NEAR(boxes[i].topLeft.x, r[2] * w, 2.0f) << i;
    EXPECT_NEAR(boxes[i].topLeft.y, r[3] * h, 2.0f) << i;
    EXPECT_NEAR(boxes[i].width, (r[4] - r[2]) * w, 3.0f) << i;
    EXPECT_NEAR(boxes[i].height, (r[5] - r[3]) * h, 3.0f) << i;
  }
}

TEST_F(ObjectDetectorTest, DegenerateImagesGiveNoBoxes) {
  // The vector starts with one box, so an empty result shows the detector cleared its output.
  std::vector<BoundingBox> boxes{BoundingBox{}};
  detector->detectMobilenetv2(cv::Mat(), boxes);
  EXPECT_TRUE(boxes.empty());
  const cv::Mat narrow(1, 1000, CV_8UC3, cv::Scalar(10, 200, 30));
  // A 1 x 1000 image rounds one side to nothing and gives no boxes.
  detector->detectMobilenetv2(narrow, boxes);
  EXPECT_TRUE(boxes.empty());
  // A single pixel is blown up to the base size and analysed; nothing is there to find.
  const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(10, 200, 30));
  detector->detectMobilenetv2(pixel, boxes);
  for (const BoundingBox& box : boxes) EXPECT_NE(box.label, PERSON);
}

}  // namespace
}  // namespace Pellucor
