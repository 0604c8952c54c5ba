// Image intake: every image becomes 8-bit, 3-channel RGB; an RGB buffer is used in place.
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qz_sdk.h"
#include "sdk_impl.h"

namespace Pellucor {

namespace {

// Planar YUV 4:2:0 keeps the full-size Y plane and half as many chroma bytes below it.
int yuvRows(std::uint16_t height) { return static_cast<int>(height * 1.5); }

}  // namespace

ErrorCode SDK::setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                        ColorCode colorCode, int) {
  return impl->setImage(pixels, width, height, colorCode);
}

ErrorCode SDK::setImage(std::string path) { return impl->setImage(path); }

ErrorCode SDK::Impl::setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                              ColorCode colorCode) {
  // Conversions always land in a fresh image the SDK owns: converting into the current
  // image could write into a caller's RGB buffer that it merely refers to, and a refused
  // conversion must leave the current image as it was.
  cv::Mat converted;
  switch (colorCode) {
    case RGB:
      image = cv::Mat(height, width, CV_8UC3, pixels);
      return SUCCESS;
    case BGR:
      cv::cvtColor(cv::Mat(height, width, CV_8UC3, pixels), converted, cv::COLOR_BGR2RGB);
      break;
    case BGRA:
      cv::cvtColor(cv::Mat(height, width, CV_8UC4, pixels), converted, cv::COLOR_BGRA2RGB);
      break;
    case RGBA:
      cv::cvtColor(cv::Mat(height, width, CV_8UC4, pixels), converted, cv::COLOR_RGBA2RGB);
      break;
    case GRAY: {
      cv::cvtColor(cv::Mat(height, width, CV_8UC1, pixels), converted, cv::COLOR_GRAY2RGB);
      image.release();
      image = converted.clone();
      return SUCCESS;
    }
    case YUV_I420:
      cv::cvtColor(cv::Mat(yuvRows(height), width, CV_8UC1, pixels), converted,
                   cv::COLOR_YUV2RGB_I420);
      break;
    case YUV_NV12:
      cv::cvtColor(cv::Mat(yuvRows(height), width, CV_8UC1, pixels), converted,
                   cv::COLOR_YUV2RGB_NV12);
      break;
    default:
      return UNSUPPORTED_COLOR_CODE;
  }
  image = converted;
  return SUCCESS;
}

ErrorCode SDK::Impl::setImage(const std::string& path) {
  cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
  if (decoded.empty()) return IMAGE_READ_FAILED;
  // Sizes travel as 16 bits; a larger image would be read with the wrong geometry.
  constexpr int kMaxSide = std::numeric_limits<std::uint16_t>::max();
  if (decoded.cols > kMaxSide || decoded.rows > kMaxSide) return IMAGE_READ_FAILED;
  return setImage(decoded.data, static_cast<std::uint16_t>(decoded.cols),
                  static_cast<std::uint16_t>(decoded.rows), BGR);
}

}  // namespace Pellucor
