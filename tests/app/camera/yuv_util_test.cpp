#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "device_calls.h"
#include "device_paths.h"
#include "iav_driver.h"
#include "sim_driver.h"
#include "yuv_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class YuvUtilTest : public ::testing::Test {
 protected:
  YuvUtilTest() : guard(&driver) {}

  // Canvas 1 with bytes that change along both rows and columns (luma and chroma apart), so
  // a copy from the wrong row, column or plane shows.
  static uint8_t lumaAt(int row, int column) { return static_cast<uint8_t>(row * 3 + column * 7); }
  static uint8_t chromaAt(int row, int column) { return static_cast<uint8_t>(101 + row * 5 + column * 11); }

  void SetUp() override {
    cv::Mat view(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    driver.showView(view);
    // init must map the partition before get_buffer_descriptor can fill bd with canvas 1's
    // addresses and sizes.
    ASSERT_EQ(util.init(), 0);
    ASSERT_EQ(util.get_buffer_descriptor(1, &bd), 0);
    for (uint32_t r = 0; r < bd.height; ++r) {
      uint8_t* row = writable(bd.y_addr + r * bd.pitch);
      for (uint32_t c = 0; c < bd.width; ++c) row[c] = lumaAt(static_cast<int>(r), static_cast<int>(c));
    }
    // The chroma plane has half as many rows as luma (180 for 360) but the same width and pitch,
    // so each of its rows is filled across bd.width bytes.
    for (uint32_t r = 0; r < bd.height / 2; ++r) {
      uint8_t* row = writable(bd.uv_addr + r * bd.pitch);
      for (uint32_t c = 0; c < bd.width; ++c) row[c] = chromaAt(static_cast<int>(r), static_cast<int>(c));
    }
  }

  // The system's mapping is read-only; the driver's own memory is reached through the canvas
  // offsets relative to the mapping, so write through a second, writable mapping of ours.
  uint8_t* writable(uint8_t* at) {
    // The writable mapping is made once, on the first call, and reused for every later row.
    if (writableBase == nullptr) {
      // Same memory file as the read-only mapping: open the partition again for writing.
      fd = driver.open(platform::videoDevice().c_str(), O_RDWR);
      memblock_query_s q{};
      q.id = IAV_PART_DSP;
      driver.ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &q);
      writableBase = static_cast<uint8_t*>(driver.mmap(nullptr, q.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                                       fd, static_cast<off_t>(q.offset)));
      // y_addr minus the canvas's luma offset gives where the read-only mapping starts, so at −
      // yBase is an offset into the partition, and the same offset is valid in the writable
      // mapping.
      yBase = bd.y_addr - canvas1.lumaOffset;
    }
    return writableBase + (at - yBase);
  }

  platform::SimDriver driver;
  platform::ScopedDevice guard;
  YuvUtil util;
  yuv_bd bd{};
  platform::SimDriver::Canvas canvas1 = driver.canvas(1);
  uint8_t* writableBase = nullptr;
  uint8_t* yBase = nullptr;
  int fd = -1;
};

TEST_F(YuvUtilTest, DescriptorComesFromTheDriversBlock) {
  EXPECT_EQ(bd.width, 640u);
  EXPECT_EQ(bd.height, 360u);
  // The chroma plane must sit as far from luma in the mapping as the driver's chroma offset is
  // from its luma offset.
  EXPECT_EQ(bd.pitch, static_cast<uint32_t>(canvas1.pitch));
  EXPECT_EQ(bd.uv_addr - bd.y_addr, static_cast<long>(canvas1.chromaOffset - canvas1.lumaOffset));
  uint32_t sequence = 0;
  std::memcpy(&sequence, bd.reserved, 4);
  EXPECT_GT(sequence, 0u) << "the rest of the block is copied";
  uint32_t format = 0;
  std::memcpy(&format, bd.reserved + 12, 4);
  EXPECT_EQ(format, 1u);
}

TEST_F(YuvUtilTest, CropCopiesAndTheirByteCounts) {
  struct Case {
    int x, y, w, h;
    bool yOnly;
    std::size_t bytes;  // luma rows, then the chroma rows of every second luma row
  };
  // With no crop offset, the whole frame is 640 × 360 = 230400 luma bytes plus 640 × 180 = 115200
  // chroma bytes, giving 345600. A height of 5 takes 5 / 2 = 2 chroma rows, and starting at row 3
  // reads chroma from row 3 / 2 = 1.
  const Case cases[] = {
      {0, 0, 640, 360, false, 345600},
      {8, 0, 64, 5, false, 64 * 5 + 64 * 2},   // odd height: two chroma rows
      {24, 3, 32, 4, false, 32 * 4 + 32 * 2},  // starts at row 3: chroma from row 1
      {0, 0, 640, 360, true, 230400},
      {600, 350, 40, 10, true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    bd.crop_x = c.x;
    bd.crop_y = c.y;
    bd.crop_width = c.w;
    bd.crop_height = c.h;
    bd.y_only = c.yOnly;
    std::vector<uint8_t> expected;
    for (int r = c.y; r < c.y + c.h; ++r)
      for (int col = c.x; col < c.x + c.w; ++col) expected.push_back(lumaAt(r, col));
    if (!c.yOnly) {
      for (int r = c.y / 2; r < c.y / 2 + c.h / 2; ++r)
        for (int col = c.x; col < c.x + c.w; ++col) expected.push_back(chromaAt(r, col));
    }
    ASSERT_EQ(expected.size(), c.bytes);
    uint8_t* frame = util.get_frame(&bd);
    ASSERT_NE(frame, nullptr);
    // The copy is released with free below, and its usable size must cover at least the expected
    // byte count.
    EXPECT_GE(malloc_usable_size(frame), c.bytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame));
    free(frame);
  }
}

TEST_F(YuvUtilTest, InvalidWindowsGiveNull) {
  // A negative origin on either axis, or a zero width or height, each yields a null frame.
  const int windows[][4] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, 0, 10}, {0, 0, 10, 0}};
  for (const auto& w : windows) {
    bd.crop_x = w[0];
    bd.crop_y = w[1];
    bd.crop_width = w[2];
    bd.crop_height = w[3];
    EXPECT_EQ(util.get_frame(&bd), nullptr);
  }
}

TEST_F(YuvUtilTest, InterruptedDescriptionIsSilent) {
  // An interrupted query fails with −1 but prints nothing on either stream, while an EIO failure
  // prints the request name and strerror to stderr.
  driver.failRequest(IAV_IOC_QUERY_DESC, EINTR, 1);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(util.get_buffer_descriptor(1, &bd), -1);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");

  driver.failRequest(IAV_IOC_QUERY_DESC, EIO, 1);
  CaptureStderr();
  EXPECT_EQ(util.get_buffer_descriptor(1, &bd), -1);
  EXPECT_EQ(GetCapturedStderr(), std::string("IAV_IOC_QUERY_DESC: ") + strerror(EIO) + "\n");
}

TEST_F(YuvUtilTest, NullBufferAddressLeavesTheDescriptorAlone) {
  for (int missing = 0; missing < 2; ++missing) {
    // The first pass marks one of canvas 1's two buffer addresses absent and the second pass the
    // other. Either way the call fails, and the 0xA5 fill must come back byte for byte unchanged.
    driver.setBufferPresent(1, missing != 0, missing == 0);
    yuv_bd before;
    std::memset(&before, 0xA5, sizeof(before));
    yuv_bd probe = before;
    CaptureStdout();
    EXPECT_EQ(util.get_buffer_descriptor(1, &probe), -1);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "YUV buffer address is NULL! Skip to next!\n");
    EXPECT_EQ(std::memcmp(&before, &probe, sizeof(probe)), 0);
  }
}

TEST(YuvUtilInit, DriverStates) {
  // init accepts states 1, 2 and 4, mapping the partition once. It rejects 0 and 3 with a stdout
  // message, in which case no mapping count is checked.
  for (uint32_t state : {1u, 2u, 4u, 0u, 3u}) {
    platform::SimDriver driver;
    platform::ScopedDevice guard(&driver);
    driver.setState(state);
    YuvUtil util;
    CaptureStdout();
    const int result = util.init();
    fflush(stdout);
    const std::string out = GetCapturedStdout();
    if (state == 1 || state == 2 || state == 4) {
      EXPECT_EQ(result, 0) << state;
      EXPECT_EQ(driver.mappings(), 1);
    } else {
      EXPECT_EQ(result, -1) << state;
      EXPECT_EQ(out, "IAV is not in preview / encoding /decoding state, cannot get yuv buf!\n");
    }
  }
}

TEST(YuvUtilInit, FailuresAreReportedAndTheDeviceIsReleased) {
  platform::SimDriver driver;
  platform::ScopedDevice guard(&driver);
  {
    // A failed open is reported on stderr with the device path as prefix.
    driver.failOpen(ENOENT);
    YuvUtil util;
    CaptureStderr();
    EXPECT_EQ(util.init(), -1);
    EXPECT_EQ(GetCapturedStderr(), std::string("/dev/iav: ") + strerror(ENOENT) + "\n");
    driver.failOpen(0);
  }
  const struct {
    unsigned long request;
    const char* label;
  } requests[] = {{IAV_IOC_GET_IAV_STATE, "IAV_IOC_GET_IAV_STATE: "},
                  {IAV_IOC_QUERY_MEMBLOCK, "IAV_IOC_QUERY_MEMBLOCK: "}};
  for (const auto& r : requests) {
    {
      driver.failRequest(r.request, EIO, 1);
      YuvUtil util;
      CaptureStderr();
      EXPECT_EQ(util.init(), -1);
      EXPECT_EQ(GetCapturedStderr(), std::string(r.label) + strerror(EIO) + "\n");
      // The descriptor stays open after a failed state or memory-block query until the YuvUtil is
      // destroyed at the end of the block.
      EXPECT_EQ(driver.openDescriptors(), 1) << "a failed init keeps the descriptor";
    }
    EXPECT_EQ(driver.openDescriptors(), 0) << "the destructor closes it";
  }
  {
    driver.failMmap(ENOMEM);
    YuvUtil util;
    CaptureStderr();
    EXPECT_EQ(util.init(), -1);
    // In the expected mmap text, the newline comes before the colon and the error string.
    EXPECT_EQ(GetCapturedStderr(), std::string("mmap IAV_PART_DSP failed\n: ") + strerror(ENOMEM) + "\n");
    driver.failMmap(0);
  }
  {
    YuvUtil util;
    ASSERT_EQ(util.init(), 0);
    EXPECT_EQ(driver.mappings(), 1);
  }
  // A successful init leaves one mapping, and destruction removes it and closes the descriptor.
  EXPECT_EQ(driver.mappings(), 0) << "the destructor unmaps";
  EXPECT_EQ(driver.openDescriptors(), 0);
}

}  // namespace
