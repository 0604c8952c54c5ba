// Image intake: every image becomes 8-bit, 3-channel RGB; an RGB buffer is used in place.
// Images over the pixel budget are refused before anything is decoded or converted.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_dimensions.h"
#include "qz_sdk.h"
#include "sdk_impl.h"
#include "util/image_budget.h"

namespace Pellucor {

namespace {

// Sizes travel as 16 bits; a larger image would be read with the wrong geometry.
constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint16_t>::max();

// Planar YUV 4:2:0 keeps the full-size Y plane and half as many chroma bytes below it.
int yuvRows(std::uint16_t height) { return static_cast<int>(height * 1.5); }

// A size the SDK takes on: within the budget, each side within 16 bits.
bool takenSize(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide && withinImageBudget(width, height);
}

// The whole content of a regular file of at most kMaxImageFileBytes. Anything else (a
// directory, a FIFO, a device) is refused before it is opened, since reading a FIFO or a
// terminal would block until some other process writes.
bool readImageFile(const std::string& path, std::vector<unsigned char>& bytes) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Not blocking, and checked once more on what was opened: the name may have been given
  // to another file in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            static_cast<std::uint64_t>(info.st_size) <= kMaxImageFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got > 0) {
        done += static_cast<size_t>(got);
      } else if (got == 0) {
        bytes.resize(done);  // shortened while read
        break;
      } else if (errno != EINTR) {
        ok = false;
      }
    }
  }
  ::close(fd);
  return ok;
}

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
  if (!withinImageBudget(width, height)) return OPERATION_FAILED;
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
  cv::Mat decoded;
  // Whatever the reader throws (a size it cannot hold, memory) is a file it could not read.
  try {
    std::vector<unsigned char> bytes;
    if (!readImageFile(path, bytes)) return IMAGE_READ_FAILED;
    ImageDimensions declared;
    if (!readImageDimensions(bytes.data(), bytes.size(), declared) ||
        !takenSize(declared.width, declared.height)) {
      return IMAGE_READ_FAILED;
    }
    decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (...) {
    return IMAGE_READ_FAILED;
  }
  // The decoder may turn the image by its orientation tag; the budget holds either way.
  if (decoded.empty() ||
      !takenSize(static_cast<std::uint64_t>(decoded.cols), static_cast<std::uint64_t>(decoded.rows))) {
    return IMAGE_READ_FAILED;
  }
  try {
    return setImage(decoded.data, static_cast<std::uint16_t>(decoded.cols),
                    static_cast<std::uint16_t>(decoded.rows), BGR);
  } catch (...) {
    return IMAGE_READ_FAILED;
  }
}

}  // namespace Pellucor
