// Network inputs checked on single pixels: a random image with chosen colours at chosen
// places, and the input's values there against the conversion's formula. The image is made
// at the input's own size, so no resampling blurs the chosen pixels.
#ifndef PELLUCOR_TESTS_SUPPORT_INPUT_PIXELS_H_
#define PELLUCOR_TESTS_SUPPORT_INPUT_PIXELS_H_

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "mat.h"

struct ColouredPixel {
  int x, y;
  cv::Vec3b rgb;
};

inline cv::Mat noiseWith(int rows, int cols, const std::vector<ColouredPixel>& pixels) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, 0, 256);
  for (const ColouredPixel& p : pixels) image.at<cv::Vec3b>(p.y, p.x) = p.rgb;
  return image;
}

// Channel c of each pixel is (value of channel c - mean[c]) x factor. Within 1e-6: the
// runtime folds the mean into the factor, which moves values near zero by a few units in
// the last place.
inline void expectNormalisedPixels(const ncnn::Mat& input, const std::vector<ColouredPixel>& pixels,
                                   const float mean[3], float factor) {
  ASSERT_EQ(input.c, 3);
  for (const ColouredPixel& p : pixels) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(input.channel(c).row(p.y)[p.x], (static_cast<float>(p.rgb[c]) - mean[c]) * factor, 1e-6f)
          << p.x << ", " << p.y << " channel " << c;
    }
  }
}

#endif  // PELLUCOR_TESTS_SUPPORT_INPUT_PIXELS_H_
