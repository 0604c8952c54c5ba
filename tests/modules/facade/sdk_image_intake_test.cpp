#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facade/sdk_impl.h"
#include "qz_sdk.h"

namespace Pellucor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A width x height buffer repeating one pixel of the given channel values.
Bytes filled(int width, int height, std::vector<std::uint8_t> pixel) {
  Bytes out;
  for (int i = 0; i < width * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

cv::Vec3b pixelAt(const cv::Mat& image, int row, int col) { return image.at<cv::Vec3b>(row, col); }

class ImageIntake : public testing::Test {
 protected:
  SDK::Impl impl{ConfigurationOptions()};
};

TEST_F(ImageIntake, EveryPackedLayoutBecomesRgb) {
  struct Case {
    ColorCode code;
    std::vector<std::uint8_t> pixel;
  };
  // Each layout's spelling of the colour (255, 0, 0) and of grey 77.
  const Case red[] = {{BGR, {0, 0, 255}}, {RGB, {255, 0, 0}}, {BGRA, {0, 0, 255, 9}}, {RGBA, {255, 0, 0, 9}}};
  for (const Case& c : red) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    Bytes buffer = filled(6, 4, c.pixel);
    const Bytes before = buffer;
    ASSERT_EQ(impl.setImage(buffer.data(), 6, 4, c.code), SUCCESS);
    ASSERT_EQ(impl.image.type(), CV_8UC3);
    ASSERT_EQ(impl.image.cols, 6);
    ASSERT_EQ(impl.image.rows, 4);
    EXPECT_EQ(pixelAt(impl.image, 3, 5), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(buffer, before);
  }
  Bytes grey = filled(6, 4, {77});
  ASSERT_EQ(impl.setImage(grey.data(), 6, 4, GRAY), SUCCESS);
  EXPECT_EQ(pixelAt(impl.image, 2, 2), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(grey, filled(6, 4, {77}));
  EXPECT_NE(impl.image.data, grey.data());
}

TEST_F(ImageIntake, RgbSharesTheCallersBufferAndConversionsNeverWriteIntoIt) {
  Bytes a = filled(8, 6, {10, 20, 30});
  ASSERT_EQ(impl.setImage(a.data(), 8, 6, RGB), SUCCESS);
  EXPECT_EQ(impl.image.data, a.data());
  a[0] = 99;  // seen by whatever runs next on the image
  EXPECT_EQ(pixelAt(impl.image, 0, 0)[0], 99);

  // A same-sized conversion must not reuse the caller's memory for its output.
  Bytes b = filled(8, 6, {1, 2, 3});
  ASSERT_EQ(impl.setImage(b.data(), 8, 6, BGR), SUCCESS);
  EXPECT_NE(impl.image.data, a.data());
  Bytes expectedA = filled(8, 6, {10, 20, 30});
  expectedA[0] = 99;
  EXPECT_EQ(a, expectedA);
  EXPECT_EQ(pixelAt(impl.image, 5, 7), cv::Vec3b(3, 2, 1));

  Bytes grey = filled(8, 6, {5});
  ASSERT_EQ(impl.setImage(a.data(), 8, 6, RGB), SUCCESS);
  ASSERT_EQ(impl.setImage(grey.data(), 8, 6, GRAY), SUCCESS);
  EXPECT_EQ(a, expectedA);
}

TEST_F(ImageIntake, YuvFramesAreReadAsOneAndAHalfHeights) {
  // 640 x 360 frame of mid grey: 540 rows of 640 bytes, chroma 128 is colourless.
  const int width = 640, height = 360;
  ASSERT_EQ(static_cast<int>(height * 1.5), 540);
  Bytes frame(static_cast<size_t>(width) * 540, 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) frame[y * width + x] = (x < width / 2) ? 60 : 200;
  }
  for (ColorCode code : {YUV_I420, YUV_NV12}) {
    SCOPED_TRACE("code " + std::to_string(code));
    ASSERT_EQ(impl.setImage(frame.data(), width, height, code), SUCCESS);
    ASSERT_EQ(impl.image.cols, width);
    ASSERT_EQ(impl.image.rows, height);
    ASSERT_EQ(impl.image.type(), CV_8UC3);
    const cv::Vec3b dark = pixelAt(impl.image, 100, 10);
    const cv::Vec3b light = pixelAt(impl.image, 300, 630);
    EXPECT_EQ(dark[0], dark[1]);
    EXPECT_EQ(dark[1], dark[2]);
    EXPECT_LT(dark[0], light[0]);
  }

  // The chroma planes differ between the two layouts: a U plane of 255 followed by a V plane
  // of 128 is blue in I420; the same bytes as interleaved NV12 samples are a purple tint.
  Bytes tinted(static_cast<size_t>(width) * 540, 128);
  std::fill(tinted.begin() + width * height, tinted.begin() + width * height + width * height / 4, 255);
  ASSERT_EQ(impl.setImage(tinted.data(), width, height, YUV_I420), SUCCESS);
  const cv::Vec3b i420 = pixelAt(impl.image, 10, 10);
  EXPECT_GT(i420[2], i420[0]);  // blue above red
  ASSERT_EQ(impl.setImage(tinted.data(), width, height, YUV_NV12), SUCCESS);
  EXPECT_NE(pixelAt(impl.image, 10, 10), i420);
}

TEST_F(ImageIntake, RefusalsLeaveTheCurrentImage) {
  Bytes kept = filled(4, 4, {1, 2, 3});
  ASSERT_EQ(impl.setImage(kept.data(), 4, 4, BGR), SUCCESS);
  const cv::Mat before = impl.image;

  Bytes other = filled(4, 4, {9, 9, 9});
  EXPECT_EQ(impl.setImage(other.data(), 4, 4, static_cast<ColorCode>(7)), UNSUPPORTED_COLOR_CODE);
  EXPECT_EQ(impl.setImage(other.data(), 4, 4, static_cast<ColorCode>(-1)), UNSUPPORTED_COLOR_CODE);
  EXPECT_EQ(impl.image.data, before.data);

  EXPECT_EQ(impl.setImage(std::string("/nonexistent/missing.jpg")), IMAGE_READ_FAILED);
  EXPECT_EQ(impl.image.data, before.data);

  // OpenCV refuses an empty buffer and odd YUV sizes; the exception passes through.
  EXPECT_THROW(impl.setImage(nullptr, 0, 0, BGR), cv::Exception);
  Bytes odd(7 * 7, 128);
  EXPECT_THROW(impl.setImage(odd.data(), 7, 4, YUV_NV12), cv::Exception);
  Bytes oddRows(8 * 9, 128);
  EXPECT_THROW(impl.setImage(oddRows.data(), 8, 5, YUV_I420), cv::Exception);
  EXPECT_EQ(impl.image.data, before.data);
  EXPECT_EQ(pixelAt(impl.image, 0, 0), cv::Vec3b(3, 2, 1));

  // An empty RGB image is accepted; detection refuses it later.
  EXPECT_EQ(impl.setImage(nullptr, 0, 0, RGB), SUCCESS);
  EXPECT_TRUE(impl.image.empty());
}

TEST(ImageIntakeFile, DecodesAFileIntoAnOwnedRgbImage) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/intake_" + std::to_string(::getpid()) + ".png";
  cv::Mat bgr(5, 7, CV_8UC3, cv::Scalar(255, 0, 0));  // blue, in OpenCV's BGR order
  ASSERT_TRUE(cv::imwrite(path, bgr));
  SDK::Impl impl{ConfigurationOptions()};
  ASSERT_EQ(impl.setImage(path), SUCCESS);
  EXPECT_EQ(impl.image.cols, 7);
  EXPECT_EQ(impl.image.rows, 5);
  EXPECT_EQ(impl.image.at<cv::Vec3b>(4, 6), cv::Vec3b(0, 0, 255));

  const std::string garbage = dir + "/intake_garbage_" + std::to_string(::getpid()) + ".jpg";
  FILE* f = std::fopen(garbage.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not an image", f);
  std::fclose(f);
  EXPECT_EQ(impl.setImage(garbage), IMAGE_READ_FAILED);
  EXPECT_EQ(impl.image.cols, 7);
  std::remove(path.c_str());
  std::remove(garbage.c_str());

  // The facade forwards both forms.
  SDK sdk;
  EXPECT_EQ(sdk.setImage(std::string("/nonexistent/missing.jpg")), IMAGE_READ_FAILED);
  std::uint8_t pixel[3] = {1, 2, 3};
  EXPECT_EQ(sdk.setImage(pixel, 1, 1, static_cast<ColorCode>(7), 0), UNSUPPORTED_COLOR_CODE);
  EXPECT_EQ(sdk.setImage(pixel, 1, 1, RGB, 0), SUCCESS);
}

}  // namespace
}  // namespace Pellucor
