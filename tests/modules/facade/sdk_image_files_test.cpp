// Image files through SDK::setImage: every format OpenCV reads, made at run time from a
// portrait, is read as cv::imread reads it and its face is found; JPEGs that libjpeg reads
// past (stray bytes, an orientation tag) are taken, those with nothing to decode or too many
// scans are refused.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facade/sdk_impl.h"
#include "image_samples.h"
#include "qz_sdk.h"
#include "sdk_impl_view.h"
#include "test_dir.h"

namespace Pellucor {
namespace {

const std::string kPortrait = std::string(PELLUCOR_TESTDATA_DIR) + "/images/grace_hopper.jpg";

ConfigurationOptions builtModels() {
  ConfigurationOptions options;
  options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  return options;
}

cv::Mat rgbOf(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

float farthestCorner(const FaceBoxAndLandmarks& a, const FaceBoxAndLandmarks& b) {
  return std::max({std::abs(a.topLeft.x - b.topLeft.x), std::abs(a.topLeft.y - b.topLeft.y),
                   std::abs(a.bottomRight.x - b.bottomRight.x), std::abs(a.bottomRight.y - b.bottomRight.y)});
}

class ImageFiles : public testing::Test {
 protected:
  // Writes `bytes`, reads the file with the SDK and expects OpenCV's pixels in RGB order.
  void expectReadAsOpenCvReadsIt(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(writeBytes(path, bytes));
    const cv::Mat reference = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty());
    ASSERT_EQ(sdk.setImage(path), SUCCESS);
    EXPECT_TRUE(sameImage(implOf(sdk).image, rgbOf(reference)));
  }

  FaceBoxAndLandmarks largestFace() {
    FaceBoxAndLandmarks face;
    bool found = false;
    EXPECT_EQ(sdk.detectLargestFace(face, found), SUCCESS);
    EXPECT_TRUE(found);
    return face;
  }

  TestDir dir{"pellucor_image_files"};
  SDK sdk{builtModels()};
};

TEST_F(ImageFiles, EveryFormatOpenCvReadsIsReadWithItsFace) {
  const cv::Mat portrait = cv::imread(kPortrait, cv::IMREAD_COLOR);
  ASSERT_FALSE(portrait.empty());
  ASSERT_EQ(sdk.setImage(kPortrait), SUCCESS);
  const FaceBoxAndLandmarks expected = largestFace();
  for (const EncodedSample& sample : everyFormat(portrait)) {
    SCOPED_TRACE(sample.name);
    ASSERT_FALSE(sample.bytes.empty());
    expectReadAsOpenCvReadsIt(sample.name, sample.bytes);
    EXPECT_EQ(implOf(sdk).image.cols, portrait.cols);
    EXPECT_EQ(implOf(sdk).image.rows, portrait.rows);
    // One bit a pixel keeps no face.
    if (sample.name == "bits.pbm") continue;
    EXPECT_LE(farthestCorner(largestFace(), expected), 4.0f);
  }
}

TEST_F(ImageFiles, JpegsThatLibjpegReadsPastAreTaken) {
  const cv::Mat portrait = cv::imread(kPortrait, cv::IMREAD_COLOR);
  const Bytes jpeg = encodedAs(".jpg", portrait);
  // Stray bytes between two segments, some of them looking like a marker.
  expectReadAsOpenCvReadsIt("stray.jpg",
                            withStrayBytesAfterFirstSegment(jpeg, {0x00, 0x12, 0xFF, 0x00, 0x34, 0x56}));
  EXPECT_EQ(implOf(sdk).image.cols, portrait.cols);
  // An orientation tag turns the image a quarter clockwise, as OpenCV's reader does.
  expectReadAsOpenCvReadsIt("turned.jpg", withOrientation(jpeg, 6));
  EXPECT_EQ(implOf(sdk).image.cols, portrait.rows);
  EXPECT_EQ(implOf(sdk).image.rows, portrait.cols);
  largestFace();
}

TEST_F(ImageFiles, JpegsWithNothingToDecodeOrEndlessScansAreRefused) {
  const cv::Mat portrait = cv::imread(kPortrait, cv::IMREAD_COLOR);
  std::uint8_t pixel[3] = {1, 2, 3};
  ASSERT_EQ(sdk.setImage(pixel, 1, 1, RGB, 0), SUCCESS);

  // Cut right after its scan header: no coded byte to decode.
  const Bytes baseline = encodedAs(".jpg", portrait);
  const std::size_t data = scanDataOffset(baseline);
  ASSERT_GT(data, 0u);
  const Bytes cut(baseline.begin(), baseline.begin() + static_cast<long>(data));
  // The end-of-image marker in place of the data says the same.
  Bytes ended = cut;
  ended.insert(ended.end(), {0xFF, 0xD9});

  // A progressive file whose first scan is followed by thousands of empty ones.
  const Bytes progressive = encodedAs(".jpg", portrait, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::size_t second = scanDataOffset(progressive);
  Bytes endless(progressive.begin(), progressive.end() - 2);
  // A refinement scan of the first component over coefficients 1 to 63 with no coded data.
  const unsigned char emptyScan[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x10};
  for (int i = 0; i < 5000; ++i) endless.insert(endless.end(), std::begin(emptyScan), std::end(emptyScan));
  endless.insert(endless.end(), {0xFF, 0xD9});
  ASSERT_GT(second, 0u);

  for (const auto& [name, bytes] : {std::make_pair("cut.jpg", cut), std::make_pair("ended.jpg", ended),
                                    std::make_pair("endless.jpg", endless)}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_TRUE(writeBytes(path, bytes));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sdk.setImage(path), IMAGE_READ_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(implOf(sdk).image.cols, 1);  // the image before stays current
  }
  // Cut in the middle of its data it still decodes what is there, as OpenCV does.
  Bytes half(baseline.begin(), baseline.begin() + static_cast<long>((data + baseline.size()) / 2));
  expectReadAsOpenCvReadsIt("half.jpg", half);
}

}  // namespace
}  // namespace Pellucor
