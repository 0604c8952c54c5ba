/*
 * Tests how a face chip becomes a template. Values are quantized to 16 bits with rounding and
 * saturation and packed two per float slot, and the dot product serves as similarity. Each
 * recognition model's embedding is checked with and without the speed option, which packs the
 * template, or for QZV4 projects it first. The fixture-based tests feed the recognizer an RGB
 * reference chip and point the image library's temporary files at a private directory, which must
 * be empty afterwards. They also check how many worker threads the CPU worker picks, by default
 * and under OMP_NUM_THREADS.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"
#include "face_recognizer/src/face_recognizer_cpu.h"
#include "face_recognizer/src/template_packing.h"
#include "scoped_environment.h"
#include "test_dir.h"
#include "test_files.h"

namespace Pellucor {
namespace {

namespace fs = std::filesystem;

// Reads the packed slots back as 16-bit values in memory order, two per slot, so the byte count is
// slots.size() * 4. On a little-endian host the first value of each slot is its low half, which
// TwoValuesPerSlotLowHalfFirst checks with shifts.
std::vector<std::int16_t> unpack(const std::vector<float>& slots) {
  std::vector<std::int16_t> values(slots.size() * 2);
  std::memcpy(values.data(), slots.data(), values.size() * sizeof(std::int16_t));
  return values;
}

// The packed value is the input times 32768, rounded with halves away from zero and clamped to the
// int16 range. For example, 0.5f / 32768 scales to exactly 0.5 and becomes 1, and 1.0f scales to
// 32768, which is clamped to 32767.
TEST(TemplatePacking, RoundsHalvesAwayFromZero) {
  const struct {
    float value;
    std::int16_t packed;
  } cases[] = {
      {0.5f, 16384},
      {-0.5f, -16384},
      {16384.5f / 32768.0f, 16385},  // exactly representable: 2^-1 + 2^-16
      {-16384.5f / 32768.0f, -16385},
      {0.5f / 32768.0f, 1},
      {-0.5f / 32768.0f, -1},
      {0.0f, 0},
      {-1.0f, -32768},
      {1.0f, 32767},  // saturates rather than wrapping to -32768
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantizeTemplateValue(c.value), c.packed) << c.value;
  }
}

TEST(TemplatePacking, TwoValuesPerSlotLowHalfFirst) {
  std::vector<float> values(128);
  // Values run from -64/200 = -0.32 to 63/200 = 0.315, so none saturates, and the 128 values must
  // pack into 64 slots.
  for (size_t i = 0; i < values.size(); ++i) values[i] = (static_cast<float>(i) - 64.0f) / 200.0f;
  const std::vector<float> original = values;
  packTemplate(values);
  ASSERT_EQ(values.size(), 64u);
  std::uint32_t slot0 = 0;
  std::memcpy(&slot0, &values[0], 4);
  EXPECT_EQ(static_cast<std::int16_t>(slot0 & 0xFFFF), quantizeTemplateValue(original[0]));
  EXPECT_EQ(static_cast<std::int16_t>(slot0 >> 16), quantizeTemplateValue(original[1]));
  const std::vector<std::int16_t> unpacked = unpack(values);
  for (size_t i = 0; i < original.size(); ++i) EXPECT_EQ(unpacked[i], quantizeTemplateValue(original[i]));

  // Packing an empty template must leave it empty rather than fail.
  std::vector<float> empty;
  packTemplate(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(RecognizerDotProduct, EmptyAndPlain) {
  EXPECT_EQ(FaceRecognizer::dotProduct({}, {}), 0.0f);
  // 1*4 + 2*(-5) + 3*6 = 4 - 10 + 18 = 12.
  EXPECT_FLOAT_EQ(FaceRecognizer::dotProduct({1, 2, 3}, {4, -5, 6}), 12.0f);
}

// Everything below runs the embedded recognition network.
class RecognizerTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with the temporary path redirected, the thread
  // variable cleared and a fresh RGB chip.
  void SetUp() override {
    // Temporary files of the image library go to a directory of this test alone.
    openCvTemp.set(tempDir.path());
    // With the variable unset, the thread counts checked below are the defaults and not whatever
    // the shell exported.
    ompThreads.unset();
    chip = cv::imread(PELLUCOR_TESTDATA_DIR "/nn_reference/grace_hopper_chip.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(chip.empty());
    // The image file is read as BGR, and every template below is taken from the RGB copy.
    cv::cvtColor(chip, chip, cv::COLOR_BGR2RGB);
  }

  // Used after building or running a recognizer to show that no temporary file of the image
  // library was left behind.
  bool tempDirEmpty() const { return fs::is_empty(tempDir.path()); }

  // Both come back as they were once the test is over.
  ScopedEnvironment openCvTemp{"OPENCV_TEMP_PATH"};
  ScopedEnvironment ompThreads{"OMP_NUM_THREADS"};

  // Sets only the model and the speed option and leaves every other configuration field at its
  // default.
  static ConfigurationOptions options(RecognitionModel model, bool matchSpeedOpt) {
    ConfigurationOptions o;
    o.recognitionModel = model;
    o.matchSpeedOpt = matchSpeedOpt;
    return o;
  }

  TestDir tempDir{"face_recognizer_test"};
  cv::Mat chip;
  std::shared_ptr<spdlog::logger> logger;
};

float norm(const std::vector<float>& v) { return std::sqrt(FaceRecognizer::dotProduct(v, v)); }

TEST_F(RecognizerTest, LiteTemplateIsTheUnitNetworkEmbedding) {
  FaceRecognizer recognizer(options(LITE, false), logger);
  EXPECT_EQ(recognizer.getModelName(), "lite");
  ModelOptions modelOptions;
  modelOptions.matchSpeedOpt = true;
  // The options are preset to true so that a false result proves getModelOptions wrote the field.
  recognizer.getModelOptions(modelOptions);
  EXPECT_FALSE(modelOptions.matchSpeedOpt);

  Faceprint faceprint;
  // The name set here must survive template extraction, which fills only the feature vector.
  faceprint.modelName = "kept";
  ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), SUCCESS);
  ASSERT_EQ(faceprint.featureVector.size(), 128u);
  EXPECT_NEAR(norm(faceprint.featureVector), 1.0f, 1e-5);
  EXPECT_EQ(faceprint.modelName, "kept");

  std::vector<float> reference =
      readFloats(PELLUCOR_TESTDATA_DIR "/nn_reference/mobilefacenet/grace_hopper_chip.fc1.f32");
  ASSERT_EQ(reference.size(), 128u);
  const float referenceNorm = norm(reference);
  // After normalising the reference, the dot product of two unit vectors is their cosine, so 0.999
  // means near-identical direction.
  for (float& v : reference) v /= referenceNorm;
  EXPECT_GT(FaceRecognizer::dotProduct(reference, faceprint.featureVector), 0.999f);
  EXPECT_TRUE(tempDirEmpty());
}

TEST_F(RecognizerTest, PackedLiteTemplateHoldsTheRoundedValues) {
  FaceRecognizer plain(options(LITE, false), logger);
  FaceRecognizer packed(options(LITE, true), logger);
  ModelOptions modelOptions;
  packed.getModelOptions(modelOptions);
  EXPECT_TRUE(modelOptions.matchSpeedOpt);
  EXPECT_EQ(packed.getModelName(), "lite");

  Faceprint unit, slots;
  ASSERT_EQ(plain.getFaceFeatureVector(chip, unit), SUCCESS);
  ASSERT_EQ(packed.getFaceFeatureVector(chip, slots), SUCCESS);
  ASSERT_EQ(slots.featureVector.size(), 64u);
  const std::vector<std::int16_t> values = unpack(slots.featureVector);
  // Each packed value must equal the quantized entry of the unpacked unit template from the plain
  // recognizer, so packing adds no other change.
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(values[i], quantizeTemplateValue(unit.featureVector[i])) << i;
  EXPECT_TRUE(tempDirEmpty());
}

TEST_F(RecognizerTest, Qzv4WithoutReductionKeepsTheEmbedding) {
  FaceRecognizer recognizer(options(QZV4, false), logger);
  EXPECT_EQ(recognizer.getModelName(), "qzv4");
  Faceprint faceprint;
  ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), SUCCESS);
  EXPECT_EQ(faceprint.featureVector.size(), 128u);
  EXPECT_NEAR(norm(faceprint.featureVector), 1.0f, 1e-5);

  const FaceRecognizerCPU worker(options(QZV4, false));
  const unsigned hardware = std::thread::hardware_concurrency();
  // The default is the hardware thread count capped at 8, and 8 when the hardware count is
  // reported as 0. For example, a 4-thread host gives 4 and a 16-thread host gives 8.
  EXPECT_EQ(worker.threadCount(), hardware != 0 && hardware < 8 ? static_cast<int>(hardware) : 8);
  EXPECT_STREQ(worker.outputBlob(), "fc1");
}

TEST_F(RecognizerTest, ReducedQzv4TemplateProjects512ValuesTo250) {
  FaceRecognizer recognizer(options(QZV4, true), logger);
  ModelOptions modelOptions;
  recognizer.getModelOptions(modelOptions);
  EXPECT_TRUE(modelOptions.matchSpeedOpt);
  // The matrix went through a temporary file, which is gone again.
  EXPECT_TRUE(tempDirEmpty());

  Faceprint faceprint;
  ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), SUCCESS);
  // 250 projected values are packed two per slot, giving 125 slots.
  ASSERT_EQ(faceprint.featureVector.size(), 125u);
  const std::vector<std::int16_t> values = unpack(faceprint.featureVector);
  double sumOfSquares = 0;
  for (std::int16_t v : values) sumOfSquares += (v / 32768.0) * (v / 32768.0);
  // The dequantized values of a unit vector must still have a sum of squares near 1, within the
  // rounding error of 32768 steps.
  EXPECT_NEAR(sumOfSquares, 1.0, 1e-3);

  // The same projection done here from the network's 512-value blob.
  std::vector<float> embedding = readFloats(
      PELLUCOR_TESTDATA_DIR "/nn_reference/mobilefacenet/grace_hopper_chip.conv_6dw7_7_batchnorm.f32");
  ASSERT_EQ(embedding.size(), 512u);
  std::ifstream tiff(PELLUCOR_MODELS_DIR "/pca_250d.tiff", std::ios::binary);
  // Opening the file first makes a missing matrix fail here, and not as an empty image with wrong
  // dimensions.
  ASSERT_TRUE(tiff.good());
  const cv::Mat pca = cv::imread(PELLUCOR_MODELS_DIR "/pca_250d.tiff", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(pca.rows, 250);
  ASSERT_EQ(pca.cols, 512);
  // The 250 x 512 matrix times the 512-value column gives the 250-value projection, which is then
  // normalised to unit length.
  cv::Mat projected = pca * cv::Mat(512, 1, CV_32F, embedding.data());
  cv::normalize(projected, projected);
  double agreement = 0;
  for (int i = 0; i < 250; ++i) agreement += projected.at<float>(i) * (values[i] / 32768.0);
  EXPECT_GT(agreement, 0.999);
}

TEST_F(RecognizerTest, OnlyQzv4IsProjected) {
  // Any model value but LITE is named "qzv4", yet only QZV4 itself projects; the network
  // must then give "fc1", or 512 unprojected values would be packed into 256 slots.
  const auto other = static_cast<RecognitionModel>(2);
  FaceRecognizer recognizer(options(other, true), logger);
  EXPECT_EQ(recognizer.getModelName(), "qzv4");
  EXPECT_STREQ(FaceRecognizerCPU(options(other, true)).outputBlob(), "fc1");
  Faceprint faceprint;
  ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), SUCCESS);
  // The 128 fc1 values pack into 64 slots.
  EXPECT_EQ(faceprint.featureVector.size(), 64u);
  EXPECT_TRUE(tempDirEmpty());
}

TEST_F(RecognizerTest, OtherChipSizesAreResizedFirst) {
  FaceRecognizer recognizer(options(LITE, false), logger);
  cv::Mat large;
  cv::resize(chip, large, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
  Faceprint small, big;
  ASSERT_EQ(recognizer.getFaceFeatureVector(chip, small), SUCCESS);
  ASSERT_EQ(recognizer.getFaceFeatureVector(large, big), SUCCESS);
  ASSERT_EQ(big.featureVector.size(), 128u);
  // A 224 x 224 copy of the chip must give a template close to the 112 x 112 one, which shows that
  // other sizes are resized and not refused.
  EXPECT_GT(FaceRecognizer::dotProduct(small.featureVector, big.featureVector), 0.95f);

  // Not an 8-bit three-channel chip: no template rather than a template of garbage.
  Faceprint none;
  EXPECT_EQ(recognizer.getFaceFeatureVector(cv::Mat(112, 112, CV_8UC1, cv::Scalar(9)), none),
            OPERATION_FAILED);
  EXPECT_TRUE(none.featureVector.empty());
}

TEST_F(RecognizerTest, EnvironmentLowersTheWorkerThreads) {
  ompThreads.set("2");
  // A valid positive value replaces the default count.
  EXPECT_EQ(FaceRecognizerCPU(options(QZV4, false)).threadCount(), 2);
  ompThreads.set("-3");
  const unsigned hardware = std::thread::hardware_concurrency();
  // A negative value is ignored, and LITE then gets the hardware count capped at 4, so a
  // model-specific default applies.
  EXPECT_EQ(FaceRecognizerCPU(options(LITE, false)).threadCount(),
            hardware != 0 && hardware < 4 ? static_cast<int>(hardware) : 4);
}

}  // namespace
}  // namespace Pellucor
