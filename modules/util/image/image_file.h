// Reads an image file with OpenCV's reader into 8-bit BGR, refusing what the SDK does not
// take: what is no regular file, an image over the pixel budget (refused by the decoder's
// own reading of the header, before the frame is allocated), a file from which nothing
// would be decoded, and a JPEG whose scans would keep the reader busy for long.
#ifndef PELLUCOR_IMAGE_FILE_H_
#define PELLUCOR_IMAGE_FILE_H_

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace Pellucor {

struct ImageFile {
  enum Outcome {
    DECODED,
    UNREADABLE,      // missing, no regular file, too long a file, or not decoded
    TOO_LARGE,       // over the pixel budget, or a side over 65535
    NO_IMAGE_DATA,   // a JPEG cut before its first coded data
    TOO_MANY_SCANS,  // a progressive JPEG of more scans than the reader takes
  };
  Outcome outcome = UNREADABLE;
  cv::Mat bgr;  // DECODED: the image, turned by its orientation tag
  // TOO_LARGE: the size the file states
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The file is mapped, not copied: only the parts a decoder reads are brought into memory.
// `maxPixels` is the pixel budget. Never throws.
ImageFile readImageFile(const std::string& path, std::uint64_t maxPixels);

}  // namespace Pellucor

#endif  // PELLUCOR_IMAGE_FILE_H_
