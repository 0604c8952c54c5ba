/*
 * Tests PoseEstimator from the outside. It covers the name of the archive file and the errors for
 * missing, damaged or unloadable archives, the number of inference threads, and the input
 * normalisation. It also covers the decoding of 17 heat maps into key points, drawing, agreement
 * with stored reference activations, and empty or 1-pixel images. The loading tests write their
 * own archives into a TestDir with writeZip or writeBytes. The other tests use the real archive
 * under PELLUCOR_MODEL_OUTPUT_DIR, which one suite-wide estimator loads once.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../util/zip/zip_fixture.h"
#include "body_pose/pose_estimator.h"
#include "facade/sdk_impl.h"
#include "input_pixels.h"
#include "test_dir.h"
#include "util/thread_count.h"
#include "util/zip/zip_archive.h"

namespace Pellucor {
namespace {

using ::testing::HasSubstr;

// The same exact text is expected for a missing archive and for networks that fail to load, so the
// two cases cannot be told apart by the message.
const char kMissingText[] =
    "Unable to open model file. Be sure to run download_models.sh and set the modelsPath correctly";

ConfigurationOptions builtModels() {
  ConfigurationOptions options;
  options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  return options;
}

// This is the real archive, which the failure cases copy or take apart.
std::string archivePath() { return PoseEstimator::modelFileName(builtModels()); }

// Maps of `channels` x h x w, all `fill`.
ncnn::Mat heatMaps(int w, int h, int channels, float fill) {
  // ncnn::Mat takes width, height and channels in that order, so heatMaps(48, 64, 17, f) is 17
  // maps of 64 rows by 48 columns.
  ncnn::Mat maps(w, h, channels);
  maps.fill(fill);
  return maps;
}

TEST(PoseModelFile, NameIsThePathFollowedByTheFixedName) {
  // The expected name is the default modelsPath followed by a slash and the fixed name, and the
  // two slashes are not merged.
  EXPECT_EQ(PoseEstimator::modelFileName(ConfigurationOptions()), ".//body_pose_estimator_v1.pellucor");
  ConfigurationOptions options;
  options.modelsPath = "/opt/models";
  EXPECT_EQ(PoseEstimator::modelFileName(options), "/opt/models/body_pose_estimator_v1.pellucor");
}

TEST(PoseModelFile, MissingFileThrowsTheFixedText) {
  TestDir dir;
  ConfigurationOptions options;
  options.modelsPath = dir.path();
  try {
    PoseEstimator estimator(options);
    FAIL() << "constructed without a model file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kMissingText);
  }
}

// Each case writes the archive at path and expects a runtime_error whose text contains both path
// and the case's named part. An empty named part matches any text.
TEST(PoseModelFile, UnusableArchivesThrowNamingFileAndEntry) {
  TestDir dir;
  ConfigurationOptions options;
  options.modelsPath = dir.path();
  const std::string path = PoseEstimator::modelFileName(options);
  const std::string real = readBytes(archivePath());
  ASSERT_FALSE(real.empty()) << archivePath();
  const std::string param = "7767517\n1 1\nInput data 0 1 data\n";

  const struct {
    const char* what;
    std::string bytes;
    const char* named;
  } cases[] = {
      {"no data.qz", "", "data.qz"},
      {"no model.qz", "", "model.qz"},
      {"oversized model.qz", "", "Oversized entry 'model.qz'"},
      {"empty file", "", "model.qz"},
      {"text file", "definitely not a zip archive", ""},
      {"truncated", real.substr(0, real.size() / 2), ""},
      {"corrupt",
       [&] {
         std::string b = real;
         // Each byte from a third of the way in, 64 in a row, has every bit flipped. For a
         // 3000-byte archive that is bytes 1000 to 1063.
         for (size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] = static_cast<char>(b[i] ^ 0xff);
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "no data.qz") {
      writeZip(path, {{"model.qz", param}, {"other", "x"}});
    } else if (std::string(c.what) == "oversized model.qz") {
      // The entry is one byte over ZipArchive::kMaxEntryBytes, so the error must come from the
      // size limit and name the entry in quotes.
      writeZip(path, {{"model.qz", std::string(ZipArchive::kMaxEntryBytes + 1, '\n')}, {"data.qz", "x"}});
    } else if (std::string(c.what) == "no model.qz") {
      writeZip(path, {{"data.qz", std::string(4, '\0')}});
    } else {
      // The zip cases above ignore their bytes field; only the remaining cases write c.bytes
      // directly.
      writeBytes(path, c.bytes);
    }
    try {
      PoseEstimator estimator(options);
      FAIL() << c.what << ": constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(path)) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.named)) << c.what;
    }
  }
}

// Networks that do not load from a readable archive are no model at all: the same exception
// as a missing file, and an instance tries again once a model that loads is in place.
TEST(PoseModelFile, NetworksThatDoNotLoadAreAMissingModel) {
  // The real text and weights are taken apart so that the cases can combine them with bad halves.
  ZipArchive real(archivePath());
  const std::vector<unsigned char> paramBytes = real.extract("model.qz");
  const std::vector<unsigned char> weightBytes = real.extract("data.qz");
  const std::string param(paramBytes.begin(), paramBytes.end());
  const std::string weights(weightBytes.begin(), weightBytes.end());
  const struct {
    const char* what;
    std::string param;
    std::string weights;
  } cases[] = {
      {"garbage text and weights", "no network here", std::string(4096, '\x5a')},
      {"the text with a tenth of its weights", param, weights.substr(0, weights.size() / 10)},
      {"the text without weights", param, ""},
      {"a network without the input blob", "7767517\n1 1\nInput in 0 1 in\n", weights},
  };
  TestDir dir;
  ConfigurationOptions options;
  options.modelsPath = dir.path();
  const std::string path = PoseEstimator::modelFileName(options);
  for (const auto& c : cases) {
    // Each case overwrites the same archive, so every construction reads only that case's pair.
    writeZip(path, {{"model.qz", c.param}, {"data.qz", c.weights}});
    try {
      PoseEstimator estimator(options);
      FAIL() << c.what << ": constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kMissingText) << c.what;
    }
  }

  // The first getPoseEstimator call must throw and leave poseEstimator empty, so no failed
  // instance is kept. The call after the real archive is copied in must return an estimator.
  SDK::Impl impl(options);
  EXPECT_THROW(impl.getPoseEstimator(), std::runtime_error);
  EXPECT_TRUE(impl.poseEstimator.empty());
  writeBytes(path, readBytes(archivePath()));
  EXPECT_NE(impl.getPoseEstimator(), nullptr);
}

TEST(PoseThreads, EightLoweredByHardwareAndEnvironment) {
  // The first argument is the ceiling of 8. The third argument lowers it, so a value of 4 gives 4.
  // A positive environment value lowers it further, so "6" gives 6. "12" cannot raise it above 8,
  // and "0" is ignored.
  EXPECT_EQ(inferenceThreadCount(8, HardwareLimit::kApplies, 16, nullptr), 8u);
  EXPECT_EQ(inferenceThreadCount(8, HardwareLimit::kApplies, 4, nullptr), 4u);
  EXPECT_EQ(inferenceThreadCount(8, HardwareLimit::kApplies, 16, "6"), 6u);
  EXPECT_EQ(inferenceThreadCount(8, HardwareLimit::kApplies, 16, "12"), 8u);
  EXPECT_EQ(inferenceThreadCount(8, HardwareLimit::kApplies, 16, "0"), 8u);
  ::setenv("OMP_NUM_THREADS", "2", 1);
  // With OMP_NUM_THREADS set to 2, a constructed estimator must report 2 threads. The variable
  // stays set for the rest of the process.
  EXPECT_EQ(PoseEstimator(builtModels()).threadCount(), 2u);
}

// Builds a float from an exact bit pattern through memcpy, so the expected means and scale do not
// depend on how a decimal literal is rounded.
float fromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(PoseInput, EachChannelLessItsOwnMeanOver255) {
  const std::vector<ColouredPixel> pixels = {
      {0, 0, {255, 0, 10}}, {7, 3, {0, 128, 200}}, {191, 255, {122, 117, 104}}, {100, 200, {30, 250, 77}}};
  const float means[3] = {fromBits(0x42F4CCCC), fromBits(0x42E911EB), fromBits(0x42CF0F5C)};
  // The exact scale is compared along with the per-channel means for the listed pixels.
  expectNormalisedPixels(PoseEstimator::prepareInput(noiseWith(256, 192, pixels)), pixels, means,
                         fromBits(0x3B808081));
}

TEST(PoseHeatMaps, FirstStrictMaximumScaledToTheImage) {
  std::vector<Landmark> points;
  ncnn::Mat maps = heatMaps(48, 64, 17, 0.1f);
  maps.channel(0).row(20)[10] = 0.9f;  // 96 x 128 image: (20, 40)
  maps.channel(1).row(5)[7] = 0.7f;    // a tie: the earlier one in row-major order wins
  maps.channel(1).row(30)[2] = 0.7f;
  maps.channel(1).row(5)[40] = 0.7f;
  maps.channel(2).fill(-0.5f);         // nothing positive: (0, 0) with score 0
  maps.channel(3).row(63)[47] = 0.2f;  // the last cell
  PoseEstimator::keyPointsFromHeatMaps(maps, 96, 128, points);
  ASSERT_EQ(points.size(), 17u);
  // Each coordinate is image size times cell index over map size. For width 96 and column 10 that
  // is 96 * 10 / 48 = 20, and for height 128 and row 20 it is 128 * 20 / 64 = 40.
  EXPECT_FLOAT_EQ(points[0].x, 20.0f);
  EXPECT_FLOAT_EQ(points[0].y, 40.0f);
  EXPECT_FLOAT_EQ(points[0].score, 0.9f);
  EXPECT_EQ(points[0].name, "nose");
  // Row 5, column 7 is the first 0.7 in row-major order, so it wins: 96 * 7 / 48 = 14 and 128 * 5
  // / 64 = 10.
  EXPECT_FLOAT_EQ(points[1].x, 14.0f);
  EXPECT_FLOAT_EQ(points[1].y, 10.0f);
  EXPECT_EQ(points[2].x, 0.0f);
  EXPECT_EQ(points[2].y, 0.0f);
  // The best score starts at 0 and only a strictly greater value replaces it, so a map with no
  // positive value keeps (0, 0) and score 0.
  EXPECT_EQ(points[2].score, 0.0f);
  // The last cell: 96 * 47 / 48 = 94 and 128 * 63 / 64 = 126.
  EXPECT_FLOAT_EQ(points[3].x, 94.0f);
  EXPECT_FLOAT_EQ(points[3].y, 126.0f);
  // A uniform map keeps its first cell.
  EXPECT_FLOAT_EQ(points[4].x, 0.0f);
  EXPECT_FLOAT_EQ(points[4].score, 0.1f);
  EXPECT_EQ(points[16].name, "right ankle");

  // The products are whole numbers before the single-precision division.
  ncnn::Mat odd = heatMaps(48, 64, 17, 0.0f);
  odd.channel(0).row(33)[31] = 1.0f;
  PoseEstimator::keyPointsFromHeatMaps(odd, 333, 101, points);
  // 333 * 31 = 10323 and 101 * 33 = 3333 are both exact in single precision, so the results must
  // match bit for bit.
  EXPECT_EQ(points[0].x, static_cast<float>(333 * 31) / 48.0f);
  EXPECT_EQ(points[0].y, static_cast<float>(101 * 33) / 64.0f);

  // Channels beyond the 17 names are not key points; fewer give fewer.
  PoseEstimator::keyPointsFromHeatMaps(heatMaps(8, 8, 20, 0.5f), 8, 8, points);
  // The same points vector is reused across calls, so each call must replace its contents rather
  // than append to them.
  EXPECT_EQ(points.size(), 17u);
  PoseEstimator::keyPointsFromHeatMaps(heatMaps(8, 8, 3, 0.5f), 8, 8, points);
  EXPECT_EQ(points.size(), 3u);
}

class PoseEstimatorTest : public ::testing::Test {
 protected:
  // One estimator is loaded for the whole suite and deleted in TearDownTestSuite, so the tests
  // below share it and must not rely on any state it keeps between calls.
  static void SetUpTestSuite() { estimator = new PoseEstimator(builtModels()); }
  static void TearDownTestSuite() {
    delete estimator;
    estimator = nullptr;
  }
  static std::vector<Landmark> allAt(float x, float y, float score) {
    std::vector<Landmark> points;
    // Point i is placed at x + 10 * i, so with x = 20 the points sit at 20, 30, ... 180 on a
    // single row.
    for (size_t i = 0; i < 17; ++i) points.push_back({x + 10.0f * i, y, score, PoseEstimator::joints[i]});
    return points;
  }
  static PoseEstimator* estimator;
};
PoseEstimator* PoseEstimatorTest::estimator = nullptr;

// A score of 0.2 is drawn and 0.19 is not. Circles are green with radius 3 and pairs are red
// lines. Red is (255, 0, 0), so the colours are in RGB channel order.
TEST_F(PoseEstimatorTest, DrawsPointsAndPairsFromScore02) {
  cv::Mat image(60, 220, CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<Landmark> points = allAt(20.0f, 30.0f, 0.1f);
  points[5].score = 0.2f;
  points[6].score = 0.2f;
  points[7].score = 0.19f;
  points[0].score = 0.2f;  // its partners 1 and 2 stay below
  points[5].x = 70.4f;     // rounded to 70
  points[6].x = 120.5f;    // halves to even: 120
  estimator->draw(image, points);
  const cv::Vec3b green(0, 255, 0), red(255, 0, 0), black(0, 0, 0);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 70), green);
  // 73 is 70 + 3, the edge of the circle around point 5.
  EXPECT_EQ(image.at<cv::Vec3b>(30, 73), green);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 20), green);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 95), red) << "pair 5-6 between two points of 0.2";
  // 117 is 120 - 3, the edge of the circle around point 6.
  EXPECT_EQ(image.at<cv::Vec3b>(30, 117), green);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 124), black) << "120.5 rounds to 120, radius 3";
  // x 90 is point 7's place, which the 5-6 line covers in red.
  EXPECT_EQ(image.at<cv::Vec3b>(30, 90), red);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 40), black) << "point 2 and pair 0-2 are below 0.2";
  EXPECT_EQ(image.at<cv::Vec3b>(30, 30), black);
  // Point 7 (0.19) at x 90 is covered by the 5-6 line but has no circle of its own above it.
  EXPECT_EQ(image.at<cv::Vec3b>(27, 90), black);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 190), black) << "point 17 places further right stay blank";

  // Short lists draw what they hold and skip pairs reaching past their end.
  image.setTo(cv::Scalar(0, 0, 0));
  std::vector<Landmark> two = allAt(20.0f, 30.0f, 0.9f);
  two.resize(2);
  estimator->draw(image, two);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 20), green);
  // x 25 lies between the two points at 20 and 30, on the line for the pair 0-1. Pairs that name
  // higher indices are skipped for this 2-point list.
  EXPECT_EQ(image.at<cv::Vec3b>(30, 25), red);
  // An empty list must draw nothing and must not fail.
  estimator->draw(image, {});
}

TEST_F(PoseEstimatorTest, AgreesWithTheReferenceActivations) {
  const std::string dir = std::string(PELLUCOR_TESTDATA_DIR) + "/nn_reference/body_pose/";
  cv::Mat bgr = cv::imread(std::string(PELLUCOR_TESTDATA_DIR) + "/images/woman_with_dog_fullbody.jpg");
  ASSERT_FALSE(bgr.empty());
  cv::Mat image;
  cv::cvtColor(bgr, image, cv::COLOR_BGR2RGB);

  // The reference input is 3 channels of 256 rows by 192 columns, stored one channel after
  // another, so the flat index is (c * 256 + y) * 192 + x.
  const ncnn::Mat input = PoseEstimator::prepareInput(image);
  const std::string inputBytes = readBytes(dir + "woman_with_dog.input.f32");
  ASSERT_EQ(inputBytes.size(), sizeof(float) * 3 * 256 * 192);
  const float* reference = reinterpret_cast<const float*>(inputBytes.data());
  float worst = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 192; ++x) {
        worst = std::max(worst, std::abs(input.channel(c).row(y)[x] - reference[(c * 256 + y) * 192 + x]));
      }
    }
  }
  // The largest absolute difference over all 147456 values must stay below 0.005.
  EXPECT_LT(worst, 0.005f);

  // The reference heat maps, read the estimator's way, give the same key points.
  const std::string mapBytes = readBytes(dir + "woman_with_dog.conv7_fwd.f32");
  ASSERT_EQ(mapBytes.size(), sizeof(float) * 17 * 64 * 48);
  ncnn::Mat maps(48, 64, 17);
  for (int c = 0; c < 17; ++c) {
    // Copied channel by channel through channel(c).data, so the copy does not depend on how ncnn
    // spaces its channels.
    std::memcpy(maps.channel(c).data, mapBytes.data() + sizeof(float) * c * 64 * 48, sizeof(float) * 64 * 48);
  }
  std::vector<Landmark> expected, points;
  PoseEstimator::keyPointsFromHeatMaps(maps, image.cols, image.rows, expected);
  estimator->estimate(image, points);
  ASSERT_EQ(points.size(), 17u);
  // One heat-map cell in image pixels. Positions are compared only for scores above 0.3, and
  // within one cell plus 1 percent, since a weak peak can move to a neighbouring cell.
  const float cellWidth = image.cols / 48.0f;
  const float cellHeight = image.rows / 64.0f;
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(points[i].name, expected[i].name);
    EXPECT_NEAR(points[i].score, expected[i].score, 0.02f) << points[i].name;
    if (expected[i].score > 0.3f) {
      EXPECT_NEAR(points[i].x, expected[i].x, cellWidth * 1.01f) << points[i].name;
      EXPECT_NEAR(points[i].y, expected[i].y, cellHeight * 1.01f) << points[i].name;
    }
  }
}

TEST_F(PoseEstimatorTest, TinyAndEmptyImages) {
  // Starts with one entry, so the empty result below shows that estimate clears the list.
  std::vector<Landmark> points{Landmark{}};
  estimator->estimate(cv::Mat(), points);
  EXPECT_TRUE(points.empty());
  estimator->estimate(cv::Mat(1, 1, CV_8UC3, cv::Scalar(200, 10, 10)), points);
  ASSERT_EQ(points.size(), 17u);
  // Every cell of the heat map maps into the single pixel.
  for (const Landmark& p : points) {
    // For a 1-pixel image each coordinate is 1 * cell / map size, at most 47 / 48 or 63 / 64, so
    // every point falls in [0, 1).
    EXPECT_TRUE(p.x >= 0.0f && p.x < 1.0f) << p.name << " " << p.x;
    EXPECT_TRUE(p.y >= 0.0f && p.y < 1.0f) << p.name << " " << p.y;
  }
}

}  // namespace
}  // namespace Pellucor
