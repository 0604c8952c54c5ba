// Small encoded images of every format OpenCV reads, made at run time, and the byte-level
// variants the image-intake tests need.
#ifndef PELLUCOR_TESTS_SDK_IMAGE_SAMPLES_H_
#define PELLUCOR_TESTS_SDK_IMAGE_SAMPLES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace Pellucor {

using Bytes = std::vector<unsigned char>;

struct EncodedSample {
  std::string name;  // with the extension OpenCV's writer chose the format by
  Bytes bytes;
};

inline Bytes encodedAs(const std::string& extension, const cv::Mat& image,
                       const std::vector<int>& parameters = {}) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes, parameters)) bytes.clear();
  return bytes;
}

// `bgr` in every format and variant: each of them reads back through cv::imread.
inline std::vector<EncodedSample> everyFormat(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::Mat wide;
  bgr.convertTo(wide, CV_16UC3, 257.0);
  // Radiance files are read back scaled by 255, float maps cast as they are.
  cv::Mat radiance, floats;
  bgr.convertTo(radiance, CV_32FC3, 1.0 / 255.0);
  bgr.convertTo(floats, CV_32FC3);
  return {
      {"photo.png", encodedAs(".png", bgr)},
      {"grey16.png", encodedAs(".png",
                               [&] {
                                 cv::Mat g;
                                 grey.convertTo(g, CV_16U, 257.0);
                                 return g;
                               }())},
      {"photo.jpg", encodedAs(".jpg", bgr, {cv::IMWRITE_JPEG_QUALITY, 92})},
      {"progressive.jpg", encodedAs(".jpg", bgr, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"grey.jpg", encodedAs(".jpg", grey)},
      {"photo.bmp", encodedAs(".bmp", bgr)},
      {"lossy.webp", encodedAs(".webp", bgr, {cv::IMWRITE_WEBP_QUALITY, 90})},
      {"lossless.webp", encodedAs(".webp", bgr, {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"photo.ppm", encodedAs(".ppm", bgr)},
      {"grey.pgm", encodedAs(".pgm", grey)},
      {"bits.pbm", encodedAs(".pbm", grey)},
      {"photo.pam", encodedAs(".pam", bgr)},
      {"photo.pfm", encodedAs(".pfm", floats)},
      {"photo.hdr", encodedAs(".hdr", radiance)},
      {"photo.ras", encodedAs(".ras", bgr)},
      {"photo.tiff", encodedAs(".tiff", bgr)},
      {"wide.tiff", encodedAs(".tiff", wide)},
      {"photo.jp2", encodedAs(".jp2", bgr)},
  };
}

// Inserts `junk` after the segment that starts at the first marker following SOI, where
// libjpeg reads past it with a warning.
inline Bytes withStrayBytesAfterFirstSegment(const Bytes& jpeg, const Bytes& junk) {
  const std::size_t length = (std::size_t{jpeg[4]} << 8) | jpeg[5];
  Bytes out(jpeg.begin(), jpeg.begin() + 4 + static_cast<long>(length));
  out.insert(out.end(), junk.begin(), junk.end());
  out.insert(out.end(), jpeg.begin() + 4 + static_cast<long>(length), jpeg.end());
  return out;
}

// The offset just after the first start-of-scan segment, where its coded data begins.
inline std::size_t scanDataOffset(const Bytes& jpeg) {
  for (std::size_t at = 2; at + 3 < jpeg.size();) {
    if (jpeg[at] != 0xFF) return 0;
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (jpeg[at + 1] == 0xDA) return at + 2 + length;
    at += 2 + length;
  }
  return 0;
}

// An EXIF segment with only an orientation tag, put right after SOI.
inline Bytes withOrientation(const Bytes& jpeg, std::uint16_t orientation) {
  const unsigned char tiff[] = {'I',
                                'I',
                                42,
                                0,
                                8,
                                0,
                                0,
                                0,  // header, first directory at 8
                                1,
                                0,  // one entry
                                0x12,
                                0x01,
                                3,
                                0,
                                1,
                                0,
                                0,
                                0,  // orientation, SHORT, count 1
                                static_cast<unsigned char>(orientation),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};  // no next directory
  Bytes segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), std::begin(tiff), std::end(tiff));
  const std::size_t length = segment.size() - 2;
  segment[2] = static_cast<unsigned char>(length >> 8);
  segment[3] = static_cast<unsigned char>(length);
  Bytes out = jpeg;
  out.insert(out.begin() + 2, segment.begin(), segment.end());
  return out;
}

inline bool writeBytes(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace Pellucor

#endif  // PELLUCOR_TESTS_SDK_IMAGE_SAMPLES_H_
