// Reading the files the tests compare against: stored float blobs and photos as RGB.
#ifndef PELLUCOR_TESTS_SUPPORT_TEST_FILES_H_
#define PELLUCOR_TESTS_SUPPORT_TEST_FILES_H_

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// The little-endian 32-bit floats of a reference blob; empty when the file cannot be read.
inline std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
  return values;
}

// A photo in the SDK's RGB order; empty when it cannot be decoded.
inline cv::Mat rgbImage(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (!image.empty()) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  return image;
}

#endif  // PELLUCOR_TESTS_SUPPORT_TEST_FILES_H_
