// The overlay partition is mapped once per process, so every test here shares one simulated
// driver; cases that need a fresh process (another partition, a failing first mapping) run
// in a child process of their own.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_calls.h"
#include "emulated_death_tests.h"
#include "iav_driver.h"
#include "olay_util.h"
#include "sim_driver.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// One driver for the whole process, since the overlay partition is mapped once per process.
// Both are objects, so they go at exit, the device seam before the driver.
platform::SimDriver& sharedDriver() {
  // Built on the first call, so each shared-driver test calls this before making an OlayUtil,
  // which keeps the device installed before any overlay is mapped.
  static platform::SimDriver driver;
  static platform::ScopedDevice guard(&driver);
  return driver;
}

// Runs `scenario` in a fresh process; it returns what went wrong, empty when nothing did.
template <typename Scenario>
void runIsolated(Scenario scenario) {
  pellucor_test::useThreadsafeDeathTests();
  // The child prints its problems to stderr and exits with 1 when there are any; the empty pattern
  // accepts any stderr, so only the exit code decides, and _exit skips the child's static
  // destructors.
  EXPECT_EXIT(
      {
        const std::string problems = scenario();
        fprintf(stderr, "%s", problems.c_str());
        fflush(stderr);
        _exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Collects mismatches into a local std::string named problems instead of using gtest assertions,
// since a child's only verdict is its exit code; both arguments must be accepted by
// std::to_string.
#define CHECK_EQUAL(a, b)                                                        \
  if ((a) != (b)) {                                                              \
    problems += std::string(#a) + " is " + std::to_string(a) + ", not " #b "\n"; \
  }

TEST(OlayUtilIsolated, PartitionArithmeticOfOneMebibyteAreas) {
  runIsolated([] {
    std::string problems;
    // A 5259264-byte partition. Stream 2's image ends at 2113536 + 640 × 360 = 2343936 and fits,
    // while stream 5's would end at 4210688 + 1280 × 960 = 5439488, past the end.
    platform::SimDriver driver(platform::CameraConfig(), 5259264);
    platform::ScopedDevice guard(&driver);
    std::vector<unsigned char> image(1920 * 1080, 0);
    {
      OlayUtil s0;
      CHECK_EQUAL(s0.init_stream(0), 0);
      CHECK_EQUAL(s0.update_overlay(image.data()), 0);
      OlayUtil s2;
      CHECK_EQUAL(s2.init_stream(2), 0);
      CHECK_EQUAL(s2.update_overlay(image.data()), 0);
      // Two streams set up, one memory query: the partition is looked up once and then reused.
      CHECK_EQUAL(driver.requestCount(IAV_IOC_QUERY_MEMBLOCK), 1);
      platform::SimDriver::ShownOverlay shown;
      driver.shownOverlay(0, &shown);
      CHECK_EQUAL(shown.dataOffset, 16384u);
      CHECK_EQUAL(shown.clutOffset, 0u);
      driver.shownOverlay(2, &shown);
      CHECK_EQUAL(shown.dataOffset, 2113536u);
      CHECK_EQUAL(shown.clutOffset, 4096u);
      CHECK_EQUAL(shown.width, 640);
      CHECK_EQUAL(shown.height, 360);
      // Stream 5 would sit at 4210688, but its 1280 x 960 image would run past the end.
      OlayUtil s5;
      CaptureStderr();
      CHECK_EQUAL(s5.init_stream(5), -1);
      if (GetCapturedStderr() != "init_stream: stream image does not fit the overlay partition\n")
        problems += "no message for a stream image past the partition\n";
    }
    return problems;
  });
}

TEST(OlayUtilIsolated, UnallocatedPartition) {
  runIsolated([] {
    std::string problems;
    // A partition of size 0: init_stream fails with a line on each stream, and without a
    // successful init both setup_clut and update_overlay refuse with -1.
    platform::SimDriver driver(platform::CameraConfig(), 0);
    platform::ScopedDevice guard(&driver);
    OlayUtil util;
    CaptureStdout();
    CaptureStderr();
    CHECK_EQUAL(util.init_stream(2), -1);
    fflush(stdout);
    if (GetCapturedStdout() != "IAV_PART_OVERLAY is not allocated.\n") problems += "stdout\n";
    if (GetCapturedStderr().find("init_stream: failed map overlay\n") == std::string::npos)
      problems += "stderr\n";
    CHECK_EQUAL(util.setup_clut(nullptr, 0), -1);
    CHECK_EQUAL(util.update_overlay(nullptr), -1);
    return problems;
  });
}

TEST(OlayUtilIsolated, FailedMemoryQueryAndStreamSize) {
  runIsolated([] {
    std::string problems;
    platform::SimDriver driver;
    platform::ScopedDevice guard(&driver);
    {
      driver.failRequest(IAV_IOC_QUERY_MEMBLOCK, EIO, 1);
      OlayUtil util;
      CaptureStderr();
      CHECK_EQUAL(util.init_stream(0), -1);
      if (GetCapturedStderr() !=
          std::string("IAV_IOC_QUERY_MEMBLOCK: ") + strerror(EIO) + "\ninit_stream: failed map overlay\n")
        problems += "memory query lines\n";
    }
    {
      // The injected size failure is used up by init_stream, so the later direct get_stream_size
      // succeeds and gives width 1920 for stream 0.
      driver.failRequest(IAV_IOC_GET_STREAM_SIZE, EIO, 1);
      OlayUtil util;
      CaptureStderr();
      CHECK_EQUAL(util.init_stream(0), -1);
      if (GetCapturedStderr() != "init_stream: failed get stream size\n") problems += "size line\n";
      int w = 0, h = 0;
      CHECK_EQUAL(util.get_stream_size(0, w, h), 0);
      CHECK_EQUAL(w, 1920);
    }
    return problems;
  });
}

// In the default partition stream 5 sits four 2 MiB areas past 16384; reading the last pixel (959,
// 1279) back as 7 shows the whole 1280 by 960 image was copied.
TEST(OlayUtil, DefaultPartitionPlacesStreamFive) {
  platform::SimDriver& driver = sharedDriver();
  OlayUtil util;
  ASSERT_EQ(util.init_stream(5), 0);
  std::vector<unsigned char> image(1280 * 960, 7);
  ASSERT_EQ(util.update_overlay(image.data()), 0);
  platform::SimDriver::ShownOverlay shown;
  ASSERT_TRUE(driver.shownOverlay(5, &shown));
  EXPECT_EQ(shown.dataOffset, 16384u + 4u * 2097152u);
  EXPECT_EQ(shown.clutOffset, 2048u);
  EXPECT_EQ(shown.indices.at<uint8_t>(959, 1279), 7);
}

// States 4 and 0 are refused with the same two lines. setState(1) comes before the injected query
// failure, so the last case fails only on the query, and the shared driver is left in state 1 for
// the tests that follow.
TEST(OlayUtil, StatesOtherThanPreviewOrEncodeAreRefused) {
  platform::SimDriver& driver = sharedDriver();
  for (uint32_t state : {4u, 0u}) {
    driver.setState(state);
    OlayUtil util;
    CaptureStderr();
    EXPECT_EQ(util.init_stream(2), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "IAV must be in PREVIEW or ENCODE for text OSD.\ninit_stream: failed encode status\n");
  }
  driver.setState(1);
  driver.failRequest(IAV_IOC_GET_IAV_STATE, EIO, 1);
  OlayUtil util;
  CaptureStderr();
  EXPECT_EQ(util.init_stream(2), -1);
  EXPECT_EQ(GetCapturedStderr(),
            std::string("IAV_IOC_GET_IAV_STATE: ") + strerror(EIO) + "\ninit_stream: failed encode status\n");
}

// A count of 9 copies only the first nine entries, and the other 247 show (0, 0, 128, 0); counts
// of 257 and -1 are refused, while 256 is accepted and reaches entry 255.
TEST(OlayUtil, ColourTableBounds) {
  platform::SimDriver& driver = sharedDriver();
  OlayUtil util;
  ASSERT_EQ(util.init_stream(2), 0);
  std::vector<osd_clut_s> entries(300, osd_clut_s{1, 2, 3, 4});
  ASSERT_EQ(util.setup_clut(entries.data(), 9), 0);
  std::vector<unsigned char> image(640 * 360, 0);
  ASSERT_EQ(util.update_overlay(image.data()), 0);
  platform::SimDriver::ShownOverlay shown;
  const auto expectFirstTable = [&] {
    ASSERT_TRUE(driver.shownOverlay(2, &shown));
    for (int i = 0; i < 256; ++i) {
      const cv::Vec4b want = i < 9 ? cv::Vec4b(1, 2, 3, 4) : cv::Vec4b(0, 0, 128, 0);
      ASSERT_EQ(shown.clut.at<cv::Vec4b>(0, i), want) << i;
    }
  };
  expectFirstTable();
  std::vector<osd_clut_s> other(300, osd_clut_s{9, 9, 9, 9});
  EXPECT_EQ(util.setup_clut(other.data(), 257), -1);
  EXPECT_EQ(util.setup_clut(other.data(), -1), -1);
  // A refused table writes nothing: the next push still shows the first one.
  ASSERT_EQ(util.update_overlay(image.data()), 0);
  expectFirstTable();
  EXPECT_EQ(util.setup_clut(other.data(), 256), 0);
  util.update_overlay(image.data());
  driver.shownOverlay(2, &shown);
  EXPECT_EQ(shown.clut.at<cv::Vec4b>(0, 255), cv::Vec4b(9, 9, 9, 9));
}

// init_stream alone inserts nothing, the first update inserts once and enables the overlay, a
// failed insert returns -1 and prints nothing, and destroying the OlayUtil disables the overlay of
// stream 0.
TEST(OlayUtil, NothingIsShownBeforeTheFirstUpdateAndTheDestructorSwitchesOff) {
  platform::SimDriver& driver = sharedDriver();
  const int before = driver.insertCount();
  {
    OlayUtil util;
    ASSERT_EQ(util.init_stream(0), 0);
    EXPECT_EQ(driver.insertCount(), before);
    std::vector<unsigned char> image(1920 * 1080, 3);
    ASSERT_EQ(util.update_overlay(image.data()), 0);
    EXPECT_EQ(driver.insertCount(), before + 1);
    platform::SimDriver::ShownOverlay shown;
    ASSERT_TRUE(driver.shownOverlay(0, &shown));
    EXPECT_TRUE(shown.enabled);
    driver.failRequest(IAV_IOC_SET_OVERLAY_INSERT, EIO, 1);
    CaptureStderr();
    EXPECT_EQ(util.update_overlay(image.data()), -1);
    EXPECT_EQ(GetCapturedStderr(), "") << "a failed push is silent";
  }
  platform::SimDriver::ShownOverlay shown;
  ASSERT_TRUE(driver.shownOverlay(0, &shown));
  EXPECT_FALSE(shown.enabled);
}

TEST(OlayUtil, VerbosityAndTheStoppingLine) {
  // Called only so that the shared device is installed before the OlayUtil objects below are made.
  sharedDriver();
  struct Case {
    std::vector<int> levels;
    std::string line;
  };
  const Case cases[] = {
      {{}, ""},
      {{2}, "stopping overlay stream id 5\n"},
      {{2, 3}, "stopping overlay stream id 5\n"},
      {{1, 0}, ""},
  };
  // The stopping line is printed when the OlayUtil is destroyed: it appears after verbosity 2, or
  // 2 then 3, and not after no setting or after 1 then 0; stdout is flushed before it is read
  // back.
  for (const Case& c : cases) {
    CaptureStdout();
    {
      OlayUtil util;
      util.init_stream(5);
      for (int level : c.levels) util.set_verbosity(level);
    }
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
}

}  // namespace
