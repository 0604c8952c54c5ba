// What libjpeg itself makes of a JPEG before anything is decoded: the frame size, whether
// any coded data follows the first scan header, and how many scans a progressive file holds.
// The image reader decodes JPEGs with the same library, so the sizes cannot disagree.
#ifndef PELLUCOR_JPEG_PRECHECK_H_
#define PELLUCOR_JPEG_PRECHECK_H_

#include <cstddef>
#include <cstdint>

namespace Pellucor {

// Beyond this a progressive file is refused: every scan is a pass over the whole image, and
// encoders write about ten.
constexpr int kMaxJpegScans = 100;

struct JpegPrecheck {
  enum Verdict {
    FITS,            // within the budget; decoding may go on
    UNREADABLE,      // libjpeg refuses the header
    TOO_LARGE,       // the frame holds more pixels than the budget
    NO_IMAGE_DATA,   // the data ends, or another marker comes, before the first coded byte
    TOO_MANY_SCANS,  // more than kMaxJpegScans scans
  };
  Verdict verdict = UNREADABLE;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// True when the bytes start as OpenCV's reader takes a file for JPEG.
bool looksLikeJpeg(const unsigned char* bytes, std::size_t size);

// `bytes` hold the whole file. The scans of a progressive file are counted by reading them,
// which holds its coefficients (up to 6 bytes a pixel) while it runs.
JpegPrecheck precheckJpeg(const unsigned char* bytes, std::size_t size, std::uint64_t maxPixels);

}  // namespace Pellucor

#endif  // PELLUCOR_JPEG_PRECHECK_H_
