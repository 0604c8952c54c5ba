// Image intake: every image becomes 8-bit, 3-channel RGB; an RGB buffer is used in place.
// Images over the pixel budget are refused before anything is decoded or converted, with
// IMAGE_READ_FAILED and a warning that says so.
#include <opencv2/imgproc.hpp>

#include "facade/sdk_impl.h"
#include "qz_sdk.h"
#include "util/image/image_budget.h"
#include "util/image/image_file.h"
#include "util/image/jpeg_precheck.h"

namespace Pellucor {

namespace {

// Planar YUV 4:2:0 keeps the full-size Y plane and half as many chroma bytes below it.
int yuvRows(std::uint16_t height) { return static_cast<int>(height * 1.5); }

}  // namespace

ErrorCode SDK::setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                        int) {
  impl->forgetAlignedChip();
  return impl->setImage(pixels, width, height, colorCode);
}

ErrorCode SDK::setImage(std::string path) {
  impl->forgetAlignedChip();
  return impl->setImage(path);
}

ErrorCode SDK::Impl::setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                              ColorCode colorCode) {
  // Conversions always land in a fresh image the SDK owns: converting into the current
  // image could write into a caller's RGB buffer that it merely refers to, and a refused
  // conversion must leave the current image as it was.
  if (colorCode < BGR || colorCode > YUV_NV12) return UNSUPPORTED_COLOR_CODE;
  if (!withinImageBudget(width, height)) {
    logger->warn("Image of {} x {} pixels refused: too large, at most {} pixels are taken", width, height,
                 kMaxImagePixels);
    return IMAGE_READ_FAILED;
  }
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
      cv::cvtColor(cv::Mat(yuvRows(height), width, CV_8UC1, pixels), converted, cv::COLOR_YUV2RGB_I420);
      break;
    case YUV_NV12:
      cv::cvtColor(cv::Mat(yuvRows(height), width, CV_8UC1, pixels), converted, cv::COLOR_YUV2RGB_NV12);
      break;
    default:
      return UNSUPPORTED_COLOR_CODE;
  }
  image = converted;
  return SUCCESS;
}

ErrorCode SDK::Impl::setImage(const std::string& path) {
  ImageFile file = readImageFile(path, kMaxImagePixels);
  switch (file.outcome) {
    case ImageFile::DECODED:
      break;
    case ImageFile::TOO_LARGE:
      logger->warn(
          "Image file {} refused: {} x {} pixels is too large, at most {} pixels and sides of {} are taken",
          path, file.width, file.height, kMaxImagePixels, 65535);
      return IMAGE_READ_FAILED;
    case ImageFile::NO_IMAGE_DATA:
      logger->warn("Image file {} refused: it ends before its image data", path);
      return IMAGE_READ_FAILED;
    case ImageFile::TOO_MANY_SCANS:
      logger->warn("Image file {} refused: more than {} progressive scans", path, kMaxJpegScans);
      return IMAGE_READ_FAILED;
    case ImageFile::UNREADABLE:
      return IMAGE_READ_FAILED;
  }
  // The raw-buffer form reads tightly packed rows.
  if (!file.bgr.isContinuous()) file.bgr = file.bgr.clone();
  try {
    return setImage(file.bgr.data, static_cast<std::uint16_t>(file.bgr.cols),
                    static_cast<std::uint16_t>(file.bgr.rows), BGR);
  } catch (...) {
    return IMAGE_READ_FAILED;
  }
}

}  // namespace Pellucor
