// The SDK under images as large as it takes and larger: what it refuses, and how much memory
// each operation needs on the largest images it accepts. Every case runs in a child process
// whose address space is capped (see capped_child.h), and the inputs are made at run time.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capped_child.h"
#include "qz_sdk.h"
#include "test_dir.h"

namespace Pellucor {
namespace {

namespace fs = std::filesystem;

// The largest image the SDK takes holds 2^26 pixels; 48 and 50 MP photographs fit.
constexpr long kBudgetPixels = 1L << 26;
// What an operation may need beside the image, in multiples of the image's bytes.
constexpr long kWorkingMemoryPerImage = 8;
// A sanitizer's allocator keeps freed blocks back and pads every block, so what an operation
// grows by there says nothing of what it needs. Such a build still runs every case under the
// cap, which catches growth without bound, and checks each access on the way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGrowthIsTheOperations = false;
#else
constexpr bool kGrowthIsTheOperations = true;
#endif

ConfigurationOptions builtModels() {
  ConfigurationOptions options;
  options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  return options;
}

// Runs the case in a fresh child process (the death-test machinery starts the program again
// for it) and expects it to exit with 0.
void expectInCappedChild(long allowanceMb, const std::function<void()>& setUp,
                         const std::function<int()>& measured) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(runCapped(allowanceMb, setUp, measured)), ::testing::ExitedWithCode(0), "");
}

const std::function<void()> nothing = [] {};

std::vector<unsigned char> encoded(const std::string& extension, const cv::Mat& image,
                                   const std::vector<int>& parameters = {}) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(extension, image, bytes, parameters)) bytes.clear();
  return bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

void putBigEndian(std::vector<unsigned char>& bytes, size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
}

std::uint32_t crc32(const unsigned char* data, size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A small PNG whose header claims the given size, with a valid header checksum: the decoder
// believes it and sizes its image by it.
std::vector<unsigned char> pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> bytes = encoded(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)));
  putBigEndian(bytes, 16, width, 4);
  putBigEndian(bytes, 20, height, 4);
  putBigEndian(bytes, 29, crc32(bytes.data() + 12, 17), 4);
  return bytes;
}

// A small JPEG whose frame header claims the given size; the decoder fills what the data
// does not hold.
std::vector<unsigned char> jpegClaiming(std::uint16_t width, std::uint16_t height) {
  std::vector<unsigned char> bytes = encoded(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(128)));
  for (size_t at = 2; at + 9 < bytes.size(); ++at) {
    if (bytes[at] == 0xFF && (bytes[at + 1] == 0xC0 || bytes[at + 1] == 0xC2)) {
      putBigEndian(bytes, at + 5, height, 2);
      putBigEndian(bytes, at + 7, width, 2);
      break;
    }
  }
  return bytes;
}

std::vector<unsigned char> bmpClaiming(std::int32_t width, std::int32_t height) {
  std::vector<unsigned char> bytes = encoded(".bmp", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)));
  for (int i = 0; i < 4; ++i) {
    bytes[18 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (8 * i));
    bytes[22 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (8 * i));
  }
  return bytes;
}

std::vector<unsigned char> textClaiming(const std::string& header) {
  std::string text = header + std::string(48, '\0');
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> anyMapClaiming(const std::string& size) {
  return textClaiming("P6\n# made up\n" + size + "\n255\n");
}

// A Sun raster header (big-endian) of the given size and encoding, 24 bits a pixel.
std::vector<unsigned char> sunRasterClaiming(std::uint32_t width, std::uint32_t height, std::uint32_t type) {
  std::vector<unsigned char> bytes(32 + 48, 0);
  const std::uint32_t fields[] = {0x59a66a95u, width, height, 24, 48, type, 0, 0};
  for (int i = 0; i < 8; ++i) putBigEndian(bytes, 4 * i, fields[i], 4);
  return bytes;
}

// A small TIFF whose width and length tags claim the given size.
std::vector<unsigned char> tiffClaiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> bytes = encoded(".tiff", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)));
  auto little = [&](size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
    return value;
  };
  auto putLittle = [&](size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  const size_t directory = little(4, 4);
  const std::uint32_t entries = little(directory, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const size_t entry = directory + 2 + 12 * i;
    const std::uint32_t tag = little(entry, 2);
    if (tag != 256 && tag != 257) continue;
    const int width4 = little(entry + 2, 2) == 4 ? 4 : 2;  // LONG or SHORT
    putLittle(entry + 4, 1, 4);
    putLittle(entry + 8, 0, 4);
    putLittle(entry + 8, tag == 256 ? width : height, width4);
  }
  return bytes;
}

// A small lossless WebP whose header claims the given size (at most 16384 a side).
std::vector<unsigned char> webpClaiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> bytes =
      encoded(".webp", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)), {cv::IMWRITE_WEBP_QUALITY, 101});
  // After "VP8L", its length and the signature byte: 14 bits of width - 1, 14 of height - 1.
  const size_t at = 21;
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[at + i];
  bits = (bits & 0xF0000000u) | ((width - 1) & 0x3FFFu) | (((height - 1) & 0x3FFFu) << 14);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(bits >> (8 * i));
  return bytes;
}

// A small JPEG 2000 file whose image header and codestream claim the given size, in one tile.
std::vector<unsigned char> jp2Claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> bytes = encoded(".jp2", cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(7)));
  for (size_t at = 0; at + 30 < bytes.size(); ++at) {
    if (std::memcmp(&bytes[at], "ihdr", 4) == 0) {
      putBigEndian(bytes, at + 4, height, 4);
      putBigEndian(bytes, at + 8, width, 4);
    }
    if (bytes[at] == 0xFF && bytes[at + 1] == 0x51) {  // SIZ: sizes, offsets, tile sizes
      putBigEndian(bytes, at + 6, width, 4);
      putBigEndian(bytes, at + 10, height, 4);
      putBigEndian(bytes, at + 22, width, 4);
      putBigEndian(bytes, at + 26, height, 4);
      break;
    }
  }
  return bytes;
}

// A JPEG that libjpeg reads as 20000 x 20000, whose first bytes after SOI are FF 00 and a
// comment holding the frame header of a 16 x 16 image: what reads FF 00 as a segment with a
// length lands on that header.
std::vector<unsigned char> jpegHidingItsFrame() {
  const unsigned char hiding[] = {0xFF, 0x00, 0x00, 0x06, 0xFF, 0xFE, 0x00, 0x15, 0xFF,
                                  0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                  0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  std::vector<unsigned char> bytes = jpegClaiming(20000, 20000);
  bytes.insert(bytes.begin() + 2, std::begin(hiding), std::end(hiding));
  return bytes;
}

class BoundedMemory : public ::testing::Test {
 protected:
  TestDir dir{"pellucor_bounded"};
  std::string file(const std::string& name) { return dir.path() + "/" + name; }
};

// Files that claim more pixels than the budget are refused from their header, in every
// format: nothing is decoded, so the child grows by no more than a few MB. Among them the
// files on whose size a reader of headers and the decoder could disagree: a JPEG frame
// behind FF 00 and a comment, a PNM comment right after a number.
TEST_F(BoundedMemory, FilesOverTheBudgetAreRefusedFromTheirHeader) {
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"png_30000x30000.png", pngClaiming(30000, 30000)},
      {"png_40000x2000.png", pngClaiming(40000, 2000)},
      {"png_70000x2.png", pngClaiming(70000, 2)},
      {"png_4294967295x4294967295.png", pngClaiming(0xFFFFFFFFu, 0xFFFFFFFFu)},
      {"jpeg_30000x30000.jpg", jpegClaiming(30000, 30000)},
      {"jpeg_65500x65500.jpg", jpegClaiming(65500, 65500)},
      {"bmp_30000x30000.bmp", bmpClaiming(30000, 30000)},
      {"bmp_30000x-30000.bmp", bmpClaiming(30000, -30000)},
      {"ppm_30000x30000.ppm", anyMapClaiming("30000 30000")},
      {"jpeg_hidden_20000x20000.jpg", jpegHidingItsFrame()},
      {"pbm_20000#20000.pbm", textClaiming("P4\n20000#20000\n1\n")},
      {"pam_30000x30000.pam",
       textClaiming("P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n")},
      {"pfm_30000x30000.pfm", textClaiming("PF\n30000 30000\n-1.0\n")},
      {"hdr_30000x30000.hdr", textClaiming("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n")},
      {"ras_30000x30000.ras", sunRasterClaiming(30000, 30000, 1)},
      {"ras_rle_30000x30000.ras", sunRasterClaiming(30000, 30000, 2)},
      {"tiff_30000x30000.tiff", tiffClaiming(30000, 30000)},
      {"webp_16384x16384.webp", webpClaiming(16384, 16384)},
      {"jp2_30000x30000.jp2", jp2Claiming(30000, 30000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    writeFile(path, c.bytes);
    expectInCappedChild(64, nothing, [path] {
      SDK sdk;
      std::uint8_t pixel[3] = {1, 2, 3};
      if (sdk.setImage(pixel, 1, 1, RGB, 0) != SUCCESS) return 1;
      restartPeakCount();
      const long startKb = residentKb("VmRSS");
      if (sdk.setImage(path) != IMAGE_READ_FAILED) return 2;
      const long grownKb = residentKb("VmHWM") - startKb;
      std::printf("refused with %ld kB of growth\n", grownKb);
      if (kGrowthIsTheOperations && grownKb > 8 * 1024) return 4;
      // The image before stays current.
      std::vector<FaceBoxAndLandmarks> faces;
      return sdk.detectFaces(faces) == OPERATION_FAILED ? 0 : 3;
    });
  }
}

// What is no regular file is refused without being opened: a FIFO would block the reader
// until another process writes into it.
TEST_F(BoundedMemory, WhatIsNoRegularFileIsRefused) {
  const std::string fifo = file("frames.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = file("folder.png");
  fs::create_directory(directory);
  for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    expectInCappedChild(64, nothing, [path] {
      alarm(20);  // a blocked read ends the child by the signal
      SDK sdk;
      return sdk.setImage(path) == IMAGE_READ_FAILED ? 0 : 1;
    });
  }
}

// Buffers over the budget are refused before a byte of them is read, in every layout.
TEST_F(BoundedMemory, BuffersOverTheBudgetAreRefusedUnread) {
  expectInCappedChild(64, nothing, [] {
    SDK sdk;
    std::uint8_t pixel[3] = {1, 2, 3};
    if (sdk.setImage(pixel, 1, 1, RGB, 0) != SUCCESS) return 1;
    const struct { std::uint16_t width, height; } sizes[] = {{65535, 65535}, {65535, 1025}, {8192, 8193}};
    for (const auto& size : sizes) {
      for (ColorCode code : {BGR, RGB, BGRA, RGBA, GRAY, YUV_I420, YUV_NV12}) {
        // A null buffer: reading it would crash the child.
        if (sdk.setImage(nullptr, size.width, size.height, code, 0) != IMAGE_READ_FAILED) return 2;
      }
    }
    std::vector<FaceBoxAndLandmarks> faces;
    return sdk.detectFaces(faces) == OPERATION_FAILED ? 0 : 3;  // still the 1 x 1 image
  });
}

// Images of the budget's size pass, as files and as buffers; reading one costs the decoded
// image, its RGB copy and the part of the file a decoder reads.
TEST_F(BoundedMemory, ImagesAtTheBudgetAreTaken) {
  // A smooth picture: quick to encode, as the case runs again in each child.
  cv::Mat frame(8192, 8192, CV_8UC3);
  for (int row = 0; row < frame.rows; ++row)
    frame.row(row).setTo(cv::Scalar(row % 256, (row / 16) % 256, 90));
  const std::string png = file("budget.png");
  const std::string jpeg = file("budget.jpg");
  ASSERT_TRUE(cv::imwrite(png, frame));
  ASSERT_TRUE(cv::imwrite(jpeg, frame));
  for (const std::string& path : {png, jpeg}) {
    SCOPED_TRACE(path);
    expectInCappedChild(1536, nothing, [path] {
      SDK sdk;
      if (sdk.setImage(path) != SUCCESS) return 1;
      return 0;
    });
  }
  expectInCappedChild(1536, nothing, [] {
    std::vector<std::uint8_t> pixels(8192u * 8192u * 4u, 200);
    SDK sdk;
    for (ColorCode code : {BGR, RGB, BGRA, RGBA, GRAY, YUV_I420, YUV_NV12}) {
      if (sdk.setImage(pixels.data(), 8192, 8192, code, 0) != SUCCESS) return 1;
    }
    return 0;
  });
}

// A file is read as a stream: a small image followed by 256 MiB of padding costs what the
// decoder reads of it, not the file's length.
TEST_F(BoundedMemory, PaddingAfterTheImageIsNotRead) {
  const cv::Mat small(16, 16, CV_8UC3, cv::Scalar(10, 20, 30));
  for (const std::string name : {"padded.png", "padded.jpg", "padded.bmp"}) {
    SCOPED_TRACE(name);
    const std::string path = file(name);
    writeFile(path, encoded(name.substr(name.rfind('.')), small));
    ASSERT_EQ(truncate(path.c_str(), 256L << 20), 0);  // sparse: quick to make
    // The file is mapped whole, which takes address space but no memory until it is read.
    expectInCappedChild(64 + 256, nothing, [path] {
      SDK sdk;
      restartPeakCount();
      const long startKb = residentKb("VmRSS");
      if (sdk.setImage(path) != SUCCESS) return 1;
      const long grownKb = residentKb("VmHWM") - startKb;
      std::printf("read with %ld kB of growth\n", grownKb);
      return kGrowthIsTheOperations && grownKb > 8 * 1024 ? 2 : 0;
    });
  }
}

// A 48 MP photograph (8000 x 6000, as phones take them) is read from its file and its face
// found; reading it and finding the face each stay within the stated bound beside the image.
TEST_F(BoundedMemory, AFortyEightMegapixelPhotoIsReadWithItsFace) {
  cv::Mat photo(6000, 8000, CV_8UC3);
  for (int row = 0; row < photo.rows; ++row) photo.row(row).setTo(cv::Scalar(60 + row % 64, 90, 120));
  cv::Mat portrait =
      cv::imread(std::string(PELLUCOR_TESTDATA_DIR) + "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(portrait.empty());
  cv::resize(portrait, portrait, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
  const cv::Rect placed(5000, 3000, portrait.cols, portrait.rows);
  portrait.copyTo(photo(placed));
  const std::string path = file("48mp.jpg");
  ASSERT_TRUE(cv::imwrite(path, photo, {cv::IMWRITE_JPEG_QUALITY, 90}));
  const long imageMb = 8000L * 6000L * 3L >> 20;
  auto sdk = std::make_shared<std::unique_ptr<SDK>>();
  const std::function<void()> setUp = [=] {
    *sdk = std::make_unique<SDK>(builtModels());
    std::vector<std::uint8_t> small(640 * 480 * 3, 120);
    (*sdk)->setImage(small.data(), 640, 480, RGB, 0);
    std::vector<FaceBoxAndLandmarks> faces;
    (*sdk)->detectFaces(faces);
  };
  expectInCappedChild(2048, setUp, [=] {
    SDK& s = **sdk;
    if (s.setImage(path) != SUCCESS) return 1;
    const long readMb = (residentKb("VmHWM") - residentKb("VmRSS")) / 1024;
    restartPeakCount();
    const long startKb = residentKb("VmRSS");
    FaceBoxAndLandmarks face;
    bool found = false;
    if (s.detectLargestFace(face, found) != SUCCESS || !found) return 2;
    const long detectMb = (residentKb("VmHWM") - startKb) / 1024;
    std::printf("48 MP (image %ld MB): reading peaks %ld MB over the image, detection %ld MB\n", imageMb,
                readMb, detectMb);
    if (!placed.contains(cv::Point(static_cast<int>(face.topLeft.x), static_cast<int>(face.topLeft.y))) ||
        !placed.contains(
            cv::Point(static_cast<int>(face.bottomRight.x), static_cast<int>(face.bottomRight.y)))) {
      return 3;
    }
    const long boundMb = kWorkingMemoryPerImage * imageMb + 64;
    if (kGrowthIsTheOperations && (readMb > boundMb || detectMb > boundMb)) return 4;
    return 0;
  });
}

// Each operation on an 8K frame, and on the flattest images, stays within a small multiple
// of the image's own bytes beside it (the image itself, a caller's RGB buffer, is
// not counted). The operations' components are made on a small image first.
TEST_F(BoundedMemory, OperationsStayWithinAMultipleOfTheImage) {
  const cv::Size sizes[] = {{8192, 8192}, {40000, 3}, {65535, 1}};
  const std::string workingDir = dir.path();
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_LE(static_cast<long>(size.area()), kBudgetPixels);
    auto sdk = std::make_shared<std::unique_ptr<SDK>>();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    const std::function<void()> setUp = [=] {
      fs::current_path(workingDir);  // tmp.jpg and the drawn poses
      *sdk = std::make_unique<SDK>(builtModels());
      std::vector<std::uint8_t> small(640 * 480 * 3, 120);
      (*sdk)->setImage(small.data(), 640, 480, RGB, 0);
      std::vector<FaceBoxAndLandmarks> faces;
      (*sdk)->detectFaces(faces);
      float a = 0, b = 0;
      (*sdk)->detectBlink(a, b);
      SpoofLabel label;
      (*sdk)->detectSpoof(label, a, 0.5f);
      std::vector<BoundingBox> boxes;
      (*sdk)->detectObjects(boxes);
      std::vector<std::vector<Landmark>> poses;
      (*sdk)->estimatePose({BoundingBox{PERSON, 1.0f, {10, 10}, 100, 200}}, poses);
      std::vector<Point<int>> points;
      FaceBoxAndLandmarks face{{100, 100}, {300, 300}, {}, 1.0f};
      (*sdk)->getFaceLandmarks(face, points);
      pixels->assign(static_cast<size_t>(size.area()) * 3, 0);
      for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<std::uint8_t>(i * 7 % 251);
    };
    const std::function<int()> measured = [=] {
      SDK& s = **sdk;
      if (s.setImage(pixels->data(), static_cast<std::uint16_t>(size.width),
                     static_cast<std::uint16_t>(size.height), RGB, 0) != SUCCESS) {
        return 1;
      }
      const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
      FaceBoxAndLandmarks whole{{0, 0},
                                {w, h},
                                {{0.3f * w, 0.4f * h},
                                 {0.7f * w, 0.4f * h},
                                 {0.5f * w, 0.6f * h},
                                 {0.35f * w, 0.8f * h},
                                 {0.65f * w, 0.8f * h}},
                                1.0f};
      // A third of the width and half the height: within the budget as a landmark square
      // and as a pose crop on an 8K frame.
      const FaceBoxAndLandmarks part{{0, 0}, {w / 3, h / 2}, whole.landmarks, 1.0f};
      const long imageMb = static_cast<long>(pixels->size() >> 20);
      const std::pair<const char*, std::function<void()>> operations[] = {
          {"detectFaces",
           [&] {
             std::vector<FaceBoxAndLandmarks> faces;
             s.detectFaces(faces);
           }},
          {"detectLargestFace",
           [&] {
             FaceBoxAndLandmarks f;
             bool found;
             s.detectLargestFace(f, found);
           }},
          {"extractAlignedFace",
           [&] {
             std::vector<std::uint8_t> chip(112 * 112 * 3);
             s.extractAlignedFace(whole, chip.data(), 0, 0, 0, 0, 1.0f);
           }},
          {"detectMask",
           [&] {
             MaskLabel l;
             float score;
             s.detectMask(whole, l, score);
           }},
          {"getFaceLandmarks",
           [&] {
             std::vector<Point<int>> points;
             s.getFaceLandmarks(part, points);
           }},
          {"detectBlink",
           [&] {
             float a, b;
             s.detectBlink(a, b);
           }},
          {"detectSpoof",
           [&] {
             SpoofLabel l;
             float score;
             s.detectSpoof(l, score, 0.5f);
           }},
          {"detectObjects",
           [&] {
             std::vector<BoundingBox> boxes;
             s.detectObjects(boxes);
           }},
          {"estimatePose",
           [&] {
             std::vector<std::vector<Landmark>> poses;
             s.estimatePose(
                 {BoundingBox{PERSON, 1.0f, {0, 0}, w, h}, BoundingBox{PERSON, 1.0f, {0, 0}, w / 3, h / 2}},
                 poses);
           }},
          {"drawPose", [&] { s.drawPose("drawn", {}); }},
      };
      int failed = 0;
      for (const auto& [name, run] : operations) {
        restartPeakCount();
        const long startKb = residentKb("VmRSS");
        run();
        const long grownMb = (residentKb("VmHWM") - startKb) / 1024;
        std::printf("%dx%d %s: %ld MB (image %ld MB)\n", size.width, size.height, name, grownMb, imageMb);
        if (kGrowthIsTheOperations && grownMb > kWorkingMemoryPerImage * imageMb + 64) failed = 2;
      }
      return failed;
    };
    expectInCappedChild(3072, setUp, measured);
  }
}

// A person box over the whole width of a flat image makes a crop of 1.6 by 0.6 of that width:
// refused past the budget with an empty key-point list, while a crop within it is still cut
// with the margin rule and written to "tmp.jpg".
TEST_F(BoundedMemory, PoseCropsOverTheBudgetAreRefused) {
  const std::string workingDir = dir.path();
  auto sdk = std::make_shared<std::unique_ptr<SDK>>();
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  const std::function<void()> setUp = [=] {
    fs::current_path(workingDir);
    *sdk = std::make_unique<SDK>(builtModels());
    pixels->assign(65535u * 3u, 90);
  };
  expectInCappedChild(512, setUp, [=] {
    SDK& s = **sdk;
    if (s.setImage(pixels->data(), 65535, 1, RGB, 0) != SUCCESS) return 1;
    std::vector<std::vector<Landmark>> poses;
    s.estimatePose({BoundingBox{PERSON, 1.0f, {0, 0}, 65535, 1}, BoundingBox{PERSON, 1.0f, {0, 0}, 100, 1},
                    BoundingBox{PERSON, 1.0f, {10, 0}, 40000, 1}},
                   poses);
    if (poses.size() != 3 || !poses[0].empty() || poses[1].size() != 17 || !poses[2].empty()) return 2;
    // The crop of the box within the budget: 100 + 2 x 30 columns, 1 + 2 x 30 rows.
    const cv::Mat written = cv::imread("tmp.jpg");
    return written.cols == 160 && written.rows == 61 ? 0 : 3;
  });
}

}  // namespace
}  // namespace Pellucor
