// A differential fuzzer of the image intake against cv::imread: random mutations of small
// images of every format, each read both ways. Where the intake decodes, its pixels must be
// OpenCV's; where it refuses, the refusal must have a reason OpenCV's result bears out; and
// what it takes must never make OpenCV's decoder allocate more than the intake's budget.
//
// Runs for PELLUCOR_FUZZ_SECONDS (3 by default) from seed PELLUCOR_FUZZ_SEED (the time by
// default); a finding is written beside the test's temporary files and its path printed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../../facade/image_samples.h"
#include "test_dir.h"
#include "util/image/frame_allocation_guard.h"
#include "util/image/image_file.h"

namespace Pellucor {
namespace {

// Small, so that mutated sizes cross it often; OpenCV's own reading is allowed far more, so
// that what it would allocate can be seen.
constexpr std::uint64_t kIntakeBudget = 1u << 14;
constexpr std::uint64_t kReferenceBudget = 1u << 22;

long environmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  Bytes mutate(Bytes bytes) {
    const int steps = 1 + pick(4);
    for (int i = 0; i < steps && !bytes.empty(); ++i) step(bytes);
    return bytes;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::size_t at(const Bytes& bytes) {
    // Headers are where sizes live: most changes land in the first 64 bytes.
    const std::size_t span = pick(4) != 0 ? std::min<std::size_t>(bytes.size(), 64) : bytes.size();
    return static_cast<std::size_t>(pick(static_cast<int>(span)));
  }

  void step(Bytes& bytes) {
    static const std::uint32_t sizes[] = {0,     1,     7,     255,   256,        4097,
                                          30000, 65500, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
    switch (pick(9)) {
      case 0:
        bytes[at(bytes)] ^= static_cast<unsigned char>(1u << pick(8));
        break;
      case 1:
        bytes[at(bytes)] = static_cast<unsigned char>(pick(256));
        break;
      case 2: {  // a size, in either byte order, 2 or 4 bytes wide
        const std::uint32_t value = sizes[pick(12)];
        const int width = pick(2) != 0 ? 2 : 4;
        const bool big = pick(2) != 0;
        const std::size_t where = at(bytes);
        for (int k = 0; k < width && where + k < bytes.size(); ++k) {
          const int shift = 8 * (big ? width - 1 - k : k);
          bytes[where + k] = static_cast<unsigned char>(value >> shift);
        }
        break;
      }
      case 3: {  // a number in a text header
        const std::size_t where = at(bytes);
        const std::string number = std::to_string(sizes[pick(12)]);
        for (std::size_t k = 0; k < number.size() && where + k < bytes.size(); ++k)
          bytes[where + k] = number[k];
        break;
      }
      case 4:
        bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))) + 1);
        break;
      case 5: {
        const std::size_t where = at(bytes);
        const int count = 1 + pick(16);
        for (int k = 0; k < count; ++k) {
          bytes.insert(bytes.begin() + static_cast<long>(where), static_cast<unsigned char>(pick(256)));
        }
        break;
      }
      case 6: {
        const std::size_t where = at(bytes);
        const std::size_t count = std::min<std::size_t>(1 + pick(32), bytes.size() - where);
        bytes.erase(bytes.begin() + static_cast<long>(where),
                    bytes.begin() + static_cast<long>(where + count));
        break;
      }
      case 7: {  // a run of the file repeated, as chunks and segments are
        const std::size_t from = static_cast<std::size_t>(pick(static_cast<int>(bytes.size())));
        const std::size_t count = std::min<std::size_t>(1 + pick(64), bytes.size() - from);
        const Bytes run(bytes.begin() + static_cast<long>(from),
                        bytes.begin() + static_cast<long>(from + count));
        bytes.insert(bytes.begin() + static_cast<long>(at(bytes)), run.begin(), run.end());
        break;
      }
      default:
        bytes[at(bytes)] = pick(2) != 0 ? 0xFF : 0x00;
        break;
    }
  }

  std::mt19937_64 rng_;
};

struct Reference {
  cv::Mat bgr;
  bool overBudget = false;  // OpenCV asked for a matrix over kReferenceBudget
  std::uint64_t largest = 0;
};

Reference readWithOpenCv(const std::string& path) {
  Reference reference;
  FrameAllocationGuard guard(kReferenceBudget);
  try {
    reference.bgr = cv::imread(path, cv::IMREAD_COLOR);
  } catch (...) {
    reference.bgr.release();
  }
  reference.overBudget = guard.refused();
  reference.largest = guard.largestAdmitted();
  return reference;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// What is wrong with the intake's answer, given OpenCV's; empty when nothing is.
std::string disagreement(const ImageFile& ours, const Reference& reference) {
  if (ours.outcome != ImageFile::TOO_LARGE && (reference.overBudget || reference.largest > kIntakeBudget)) {
    return "taken, while OpenCV's decoder allocates " + std::to_string(reference.largest) + " pixels";
  }
  switch (ours.outcome) {
    case ImageFile::DECODED:
      return sameImage(ours.bgr, reference.bgr) ? "" : "decoded pixels differ from OpenCV's";
    case ImageFile::TOO_LARGE:
      if (ours.width * ours.height <= kIntakeBudget && ours.width <= 65535 && ours.height <= 65535) {
        return "refused as too large at " + std::to_string(ours.width) + " x " + std::to_string(ours.height);
      }
      if (!reference.bgr.empty() && reference.bgr.total() != ours.width * ours.height) {
        return "refused at a size OpenCV does not decode";
      }
      return "";
    case ImageFile::UNREADABLE:
      return reference.bgr.empty() ? "" : "refused a file OpenCV decodes";
    case ImageFile::NO_IMAGE_DATA:
    case ImageFile::TOO_MANY_SCANS:
      return "";
  }
  return "unknown outcome";
}

// Library warnings would fill the log: the standard error goes to /dev/null meanwhile.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStandardError() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }

 private:
  int saved_;
};

TEST(ImageFileFuzz, AgreesWithOpenCvOnMutatedFilesOfEveryFormat) {
  TestDir dir("pellucor_image_fuzz");
  cv::Mat bgr(32, 48, CV_8UC3);
  cv::randu(bgr, 0, 256);
  cv::GaussianBlur(bgr, bgr, cv::Size(5, 5), 0);  // compressible, as photos are
  std::vector<EncodedSample> seeds = everyFormat(bgr);
  const Bytes jpeg = encodedAs(".jpg", bgr);
  seeds.push_back({"stray.jpg", withStrayBytesAfterFirstSegment(jpeg, {0x00, 0x12, 0xFF, 0x00, 0x55})});
  seeds.push_back({"turned.jpg", withOrientation(jpeg, 6)});
  for (const EncodedSample& seed : seeds) ASSERT_FALSE(seed.bytes.empty()) << seed.name;

  const long seconds = environmentNumber("PELLUCOR_FUZZ_SECONDS", 3);
  const auto seed = static_cast<std::uint64_t>(
      environmentNumber("PELLUCOR_FUZZ_SEED", std::chrono::system_clock::now().time_since_epoch().count()));
  std::printf("seed %llu, %ld s\n", static_cast<unsigned long long>(seed), seconds);
  Mutator mutator(seed);
  std::map<int, long> outcomes;
  long runs = 0, findings = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  {
    QuietStandardError quiet;
    while (std::chrono::steady_clock::now() < end && findings < 10) {
      const EncodedSample& parent = seeds[static_cast<std::size_t>(runs) % seeds.size()];
      const Bytes input =
          runs < static_cast<long>(seeds.size()) ? parent.bytes : mutator.mutate(parent.bytes);
      const std::string path = dir.file("input_" + parent.name);
      ASSERT_TRUE(writeBytes(path, input));
      const ImageFile ours = readImageFile(path, kIntakeBudget);
      const Reference reference = readWithOpenCv(path);
      ++outcomes[ours.outcome];
      ++runs;
      const std::string wrong = disagreement(ours, reference);
      if (!wrong.empty()) {
        const std::string kept = testing::TempDir() + "/image_fuzz_finding_" + std::to_string(seed) + "_" +
                                 std::to_string(runs) + "_" + parent.name;
        writeBytes(kept, input);
        ADD_FAILURE() << parent.name << ": " << wrong << " (input kept in " << kept << ")";
        ++findings;
      }
    }
  }
  std::printf(
      "%ld runs: %ld decoded, %ld unreadable, %ld too large, %ld without data, %ld with too many scans\n",
      runs, outcomes[ImageFile::DECODED], outcomes[ImageFile::UNREADABLE], outcomes[ImageFile::TOO_LARGE],
      outcomes[ImageFile::NO_IMAGE_DATA], outcomes[ImageFile::TOO_MANY_SCANS]);
  // Every seed itself is decoded.
  EXPECT_GE(outcomes[ImageFile::DECODED], static_cast<long>(seeds.size()));
}

}  // namespace
}  // namespace Pellucor
