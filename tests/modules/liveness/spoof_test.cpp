// The spoof detector's pipeline: pixel conversion and normalisation against the reference
// activations, the resize of other sizes, refusals and the label rule. The score's value on
// whole photos carries no meaning (the network was made for face crops) and is not checked.
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "liveness/spoof.h"
#include "test_files.h"

namespace Pellucor {
namespace {

class SpoofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { spoof = Spoof__create(); }
  static void TearDownTestSuite() {
    EXPECT_EQ(Spoof__destroy(spoof), 1);
    spoof = nullptr;
  }
  static Spoof* spoof;
};

Spoof* SpoofTest::spoof = nullptr;

TEST_F(SpoofTest, DestroyAcceptsNull) { EXPECT_EQ(Spoof__destroy(nullptr), 1); }

TEST_F(SpoofTest, ScoreAgreesWithTheReferenceActivation) {
  const std::string dir = PELLUCOR_TESTDATA_DIR "/nn_reference/spoof/";
  const std::vector<float> input = readFloats(dir + "grace_hopper.input.f32");
  const std::vector<float> reference = readFloats(dir + "grace_hopper.258.f32");
  ASSERT_EQ(input.size(), 3u * 256u * 256u);
  ASSERT_EQ(reference.size(), 1u);
  // The stored input is (v - 128) x 0.04 of RGB planes: undone, it is the image fed here.
  cv::Mat image(256, 256, CV_8UC3);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256 * 256; ++i) {
      const long v = std::lround(input[c * 256 * 256 + i] / 0.04f + 128.0f);
      image.at<cv::Vec3b>(i / 256, i % 256)[c] = cv::saturate_cast<unsigned char>(v);
    }
  }
  float score = -1.0f;
  ASSERT_TRUE(Spoof__detect(spoof, image, score));
  EXPECT_NEAR(score, reference[0], 2e-3);
  EXPECT_GE(score, 0.0f);
  EXPECT_LE(score, 1.0f);

  // A view with gaps between its rows reads the same pixels.
  cv::Mat wider(256, 300, CV_8UC3, cv::Scalar::all(255));
  image.copyTo(wider(cv::Rect(0, 0, 256, 256)));
  float viewScore = -1.0f;
  ASSERT_TRUE(Spoof__detect(spoof, wider(cv::Rect(0, 0, 256, 256)), viewScore));
  EXPECT_EQ(viewScore, score);
}

TEST_F(SpoofTest, OtherSizesAreResizedToTheNetworkInput) {
  cv::Mat photo = cv::imread(PELLUCOR_TESTDATA_DIR "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
  cv::Mat resized;
  cv::resize(photo, resized, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
  float direct = -1.0f, fromPhoto = -2.0f;
  ASSERT_TRUE(Spoof__detect(spoof, resized, direct));
  ASSERT_TRUE(Spoof__detect(spoof, photo, fromPhoto));
  EXPECT_EQ(fromPhoto, direct);
  float tiny = -1.0f;
  EXPECT_TRUE(Spoof__detect(spoof, cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(128)), tiny));
  EXPECT_TRUE(tiny >= 0.0f && tiny <= 1.0f);
}

TEST_F(SpoofTest, RefusesImagesItCannotRead) {
  const cv::Mat refused[] = {cv::Mat(), cv::Mat(256, 256, CV_8UC1, cv::Scalar(1)),
                             cv::Mat(256, 256, CV_8UC4, cv::Scalar::all(1)), cv::Mat(256, 256, CV_32FC3)};
  for (const cv::Mat& image : refused) {
    float score = 42.0f;
    EXPECT_FALSE(Spoof__detect(spoof, image, score)) << image.type();
    EXPECT_EQ(score, 42.0f);
  }
  float score = 42.0f;
  EXPECT_FALSE(Spoof__detect(nullptr, cv::Mat(256, 256, CV_8UC3), score));
  EXPECT_EQ(score, 42.0f);
}

TEST(SpoofLabel, LiveOnlyAboveTheThreshold) {
  const struct {
    float score, threshold;
    SpoofLabel label;
  } cases[] = {{0.7f, 0.5f, LIVE},
               {0.7f, 0.7f, SPOOF},
               {0.7f, 0.9f, SPOOF},
               {std::numeric_limits<float>::quiet_NaN(), 0.5f, SPOOF},
               {0.7f, std::numeric_limits<float>::quiet_NaN(), SPOOF}};
  for (const auto& c : cases)
    EXPECT_EQ(spoofLabelFor(c.score, c.threshold), c.label) << c.score << " " << c.threshold;
  EXPECT_EQ(static_cast<int>(LIVE), 0);
  EXPECT_EQ(static_cast<int>(SPOOF), 1);
}

}  // namespace
}  // namespace Pellucor
