#include "util/image/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "util/image/frame_allocation_guard.h"
#include "util/image/image_budget.h"
#include "util/image/jpeg_precheck.h"

namespace Pellucor {

namespace {

// Sizes travel as 16 bits; a larger image would be read with the wrong geometry.
constexpr int kMaxSide = std::numeric_limits<std::uint16_t>::max();

// A regular file opened for reading, and its length; -1 for anything else. A directory, a
// FIFO or a device is refused before it is opened, since reading a FIFO or a terminal would
// block until some other process writes; what was opened is checked once more, as the name
// may have been given to another file in between.
int openRegularFile(const std::string& path, std::size_t& length) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes) {
    ::close(fd);
    return -1;
  }
  length = static_cast<std::size_t>(info.st_size);
  return fd;
}

class MappedFile {
 public:
  MappedFile(int fd, std::size_t length) : length_(length) {
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(at);
  }
  ~MappedFile() {
    if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), length_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* bytes() const { return bytes_; }
  std::size_t length() const { return length_; }

 private:
  const unsigned char* bytes_ = nullptr;
  std::size_t length_;
};

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool looksLikeWebp(const unsigned char* bytes, std::size_t length) {
  return length >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

// OpenCV's reader, streaming from the open file. Its WebP reader would copy the whole file
// first, so WebP is decoded from the mapping, as is everything where /proc is not mounted.
cv::Mat decode(int fd, const MappedFile& file) {
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
  if (looksLikeWebp(file.bytes(), file.length()) || ::access(byDescriptor.c_str(), R_OK) != 0) {
    const cv::Mat bytes(1, static_cast<int>(file.length()), CV_8UC1,
                        const_cast<unsigned char*>(file.bytes()));
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  return cv::imread(byDescriptor, cv::IMREAD_COLOR);
}

ImageFile tooLarge(std::uint64_t width, std::uint64_t height) {
  ImageFile result;
  result.outcome = ImageFile::TOO_LARGE;
  result.width = width;
  result.height = height;
  return result;
}

ImageFile read(int fd, const MappedFile& file, std::uint64_t maxPixels) {
  ImageFile result;
  if (file.bytes() == nullptr) return result;
  if (looksLikeJpeg(file.bytes(), file.length())) {
    const JpegPrecheck jpeg = precheckJpeg(file.bytes(), file.length(), maxPixels);
    switch (jpeg.verdict) {
      case JpegPrecheck::TOO_LARGE:
        return tooLarge(jpeg.width, jpeg.height);
      case JpegPrecheck::NO_IMAGE_DATA:
        result.outcome = ImageFile::NO_IMAGE_DATA;
        return result;
      case JpegPrecheck::TOO_MANY_SCANS:
        result.outcome = ImageFile::TOO_MANY_SCANS;
        return result;
      case JpegPrecheck::FITS:
      case JpegPrecheck::UNREADABLE:  // left to the decoder, which reads it the same way
        break;
    }
  }
  FrameAllocationGuard guard(maxPixels);
  cv::Mat decoded;
  try {
    decoded = decode(fd, file);
  } catch (...) {
    if (guard.refused()) return tooLarge(guard.refusedCols(), guard.refusedRows());
    return result;
  }
  if (decoded.empty()) return result;
  if (decoded.cols > kMaxSide || decoded.rows > kMaxSide) {
    return tooLarge(static_cast<std::uint64_t>(decoded.cols), static_cast<std::uint64_t>(decoded.rows));
  }
  result.outcome = ImageFile::DECODED;
  result.bgr = decoded;
  return result;
}

}  // namespace

ImageFile readImageFile(const std::string& path, std::uint64_t maxPixels) {
  try {
    std::size_t length = 0;
    const Descriptor opened{openRegularFile(path, length)};
    if (opened.fd < 0) return ImageFile();
    const MappedFile file(opened.fd, length);
    return read(opened.fd, file, maxPixels);
  } catch (...) {
    return ImageFile();
  }
}

}  // namespace Pellucor
