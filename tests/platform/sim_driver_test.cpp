// The simulated driver speaks the driver's records at their byte offsets, built here by hand
// so that a layout fault on either side shows.
#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "device_calls.h"
#include "device_paths.h"
#include "sim_driver.h"
#include "test_dir.h"

namespace {

// Request codes handed unchanged to driver.ioctl, failRequest and requestCount; the records built
// below are the byte layouts each request reads and fills.
constexpr unsigned long kState = 0x80045600UL;
constexpr unsigned long kMemblock = 0xC0085618UL;
constexpr unsigned long kDesc = 0xC0085617UL;
constexpr unsigned long kStreamSize = 0xC0085630UL;
constexpr unsigned long kInsert = 0x40085635UL;

// The lengths used, 688, 592, 328 and 64 bytes, are the full sizes of the description, memory
// block, insert and stream size records.
template <size_t N>
using Record = std::array<uint8_t, N>;

// The put helpers store values little-endian, lowest byte first: put16(p, 0x1234) writes 0x34 and
// then 0x12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// p[3] is cast before the shift by 24 because p[3] would otherwise be promoted to int, and a value
// of 128 or more would shift into the sign bit.
uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low 32-bit word comes first and the high word follows at p + 4.
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

class SimDriverTest : public ::testing::Test {
 protected:
  // Each fixture test gets its own SimDriver and descriptor; the ASSERT ends the test before its
  // body runs if open fails, and TearDown closes the descriptor.
  void SetUp() override {
    fd = driver.open(platform::videoDevice().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { driver.close(fd); }

  // The first word holds 6 and the canvas number sits at byte 8 shifted left by one. Every other
  // byte stays zero, because the driver refuses records that were not cleared.
  Record<688> desc(int canvas) {
    Record<688> r{};
    put32(r.data(), 6);
    put16(r.data() + 8, static_cast<uint16_t>(canvas << 1));
    return r;
  }
  // Only the partition number at byte 8 is set; the driver answers with an offset at byte 16 and a
  // length at byte 24.
  Record<592> memblock(uint32_t partition) {
    Record<592> r{};
    put32(r.data() + 8, partition);
    return r;
  }
  // An insert showing `stream` (width x height) from the given offsets.
  Record<328> insert(uint32_t stream, int width, int height, uint64_t clut, uint64_t data) {
    // The stream goes at byte 0 and 3 at byte 4. The first area starts at byte 8: 1 at its start,
    // the width at +6 and +8, the height at +10, width * height at +12, and the colour table and
    // index data offsets at +16 and +24. A second area would start 32 bytes later, at byte 40.
    Record<328> r{};
    put32(r.data(), stream);
    r[4] = 3;
    uint8_t* area = r.data() + 8;
    put16(area, 1);
    put16(area + 6, static_cast<uint16_t>(width));
    put16(area + 8, static_cast<uint16_t>(width));
    put16(area + 10, static_cast<uint16_t>(height));
    put32(area + 12, static_cast<uint32_t>(width * height));
    put64(area + 16, clut);
    put64(area + 24, data);
    return r;
  }

  // Holds -1 until SetUp opens the device.
  platform::SimDriver driver;
  int fd = -1;
};

TEST_F(SimDriverTest, AnswersStateDescriptionsAndStreamSizes) {
  uint32_t state = 99;
  ASSERT_EQ(driver.ioctl(fd, kState, &state), 0);
  EXPECT_EQ(state, 1u);

  // Canvases 0, 1 and 2 are 1920 x 1080, 640 x 360 and 1280 x 960. Each description reports width
  // at 16, height at 20, a wider pitch at 24, and two nonzero 64-bit offsets at 48 and 56, the
  // second above the first.
  const int sizes[3][2] = {{1920, 1080}, {640, 360}, {1280, 960}};
  for (int c = 0; c < 3; ++c) {
    Record<688> r = desc(c);
    ASSERT_EQ(driver.ioctl(fd, kDesc, r.data()), 0) << c;
    EXPECT_EQ(get32(r.data() + 16), static_cast<uint32_t>(sizes[c][0]));
    EXPECT_EQ(get32(r.data() + 20), static_cast<uint32_t>(sizes[c][1]));
    EXPECT_GT(get32(r.data() + 24), get32(r.data() + 16)) << "pitch wider than width";
    EXPECT_NE(get64(r.data() + 48), 0u);
    EXPECT_GT(get64(r.data() + 56), get64(r.data() + 48));
  }

  // Streams 0, 2 and 5 report those canvas sizes at bytes 20 and 24; stream 3 is unknown and gets
  // -1.
  const uint32_t streams[3][3] = {{0, 1920, 1080}, {2, 640, 360}, {5, 1280, 960}};
  for (const auto& s : streams) {
    Record<64> r{};
    put32(r.data(), s[0]);
    ASSERT_EQ(driver.ioctl(fd, kStreamSize, r.data()), 0);
    EXPECT_EQ(get32(r.data() + 20), s[1]);
    EXPECT_EQ(get32(r.data() + 24), s[2]);
  }
  Record<64> unknown{};
  put32(unknown.data(), 3);
  EXPECT_EQ(driver.ioctl(fd, kStreamSize, unknown.data()), -1);
}

TEST_F(SimDriverTest, RefusesRecordsThatWereNotCleared) {
  // A single stray byte at offset 100, outside the fields set by desc, makes the request fail with
  // EINVAL.
  Record<688> r = desc(1);
  r[100] = 1;
  EXPECT_EQ(driver.ioctl(fd, kDesc, r.data()), -1);
  EXPECT_EQ(errno, EINVAL);
  Record<592> m = memblock(0);
  m[0] = 7;
  EXPECT_EQ(driver.ioctl(fd, kMemblock, m.data()), -1);
  Record<688> odd = desc(1);
  odd[8] |= 1;  // a canvas field that is not shifted
  EXPECT_EQ(driver.ioctl(fd, kDesc, odd.data()), -1);
}

TEST_F(SimDriverTest, InjectedFailuresAndMissingBuffers) {
  // The last argument 1 limits the injected EINTR to one kDesc call, so the retry succeeds.
  driver.failRequest(kDesc, EINTR, 1);
  Record<688> r = desc(1);
  EXPECT_EQ(driver.ioctl(fd, kDesc, r.data()), -1);
  EXPECT_EQ(errno, EINTR);
  r = desc(1);
  EXPECT_EQ(driver.ioctl(fd, kDesc, r.data()), 0) << "a single failure is used up";

  // After this call canvas 1 still reports an offset at byte 48 but 0 at byte 56.
  driver.setBufferPresent(1, true, false);
  r = desc(1);
  ASSERT_EQ(driver.ioctl(fd, kDesc, r.data()), 0);
  EXPECT_NE(get64(r.data() + 48), 0u);
  EXPECT_EQ(get64(r.data() + 56), 0u);

  // setState changes the value kState reports, from the 1 seen at start to 4.
  driver.setState(4);
  uint32_t state = 0;
  driver.ioctl(fd, kState, &state);
  EXPECT_EQ(state, 4u);

  driver.failOpen(EBUSY);
  EXPECT_EQ(driver.open(platform::videoDevice().c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // Descriptor 12345 was never opened, so the call fails with EBADF; the count of 1 shows that
  // only the earlier kState call on fd was counted.
  EXPECT_EQ(driver.ioctl(12345, kState, &state), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(driver.requestCount(kState), 1) << "requests on unknown descriptors are not counted";
}

TEST_F(SimDriverTest, PartitionsMapOnlyAtTheQueriedOffsets) {
  Record<592> dsp = memblock(0);
  ASSERT_EQ(driver.ioctl(fd, kMemblock, dsp.data()), 0);
  // Partition 0's offset and length come from the query; mapping at offset 0 fails, so only the
  // queried offset is accepted.
  const uint64_t offset = get64(dsp.data() + 16);
  const uint64_t length = get64(dsp.data() + 24);
  ASSERT_NE(offset, 0u);
  EXPECT_EQ(driver.mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  void* base = driver.mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  ASSERT_NE(base, MAP_FAILED);

  // What the system reads through its mapping is the canvas the driver holds.
  cv::Mat view(1080, 1920, CV_8UC3, cv::Scalar(200, 30, 90));
  driver.showView(view);
  Record<688> r = desc(0);
  ASSERT_EQ(driver.ioctl(fd, kDesc, r.data()), 0);
  // The description's offset at 48 is taken from the partition base, and the first byte there is
  // pixel (0, 0)'s luma. Converting a 2 x 2 corner of the view to I420 gives the expected value.
  const uint8_t* luma = static_cast<uint8_t*>(base) + get64(r.data() + 48);
  cv::Mat expectedYuv;
  cv::cvtColor(view(cv::Rect(0, 0, 2, 2)), expectedYuv, cv::COLOR_BGR2YUV_I420);
  EXPECT_EQ(luma[0], expectedYuv.at<uint8_t>(0, 0));
  EXPECT_EQ(driver.munmap(base, length), 0);

  Record<592> overlay = memblock(4);
  ASSERT_EQ(driver.ioctl(fd, kMemblock, overlay.data()), 0);
  // With the default constructor, partition 4 reports kDefaultOverlayLength as its length.
  EXPECT_EQ(get64(overlay.data() + 24), platform::SimDriver::kDefaultOverlayLength);

  // Mapping for write through a descriptor opened read-only fails with EACCES.
  const int readOnly = driver.open(platform::videoDevice().c_str(), O_RDONLY);
  EXPECT_EQ(driver.mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, readOnly,
                        static_cast<off_t>(get64(overlay.data() + 16))),
            MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  driver.close(readOnly);
}

TEST(SimDriverPartition, ZeroLengthOverlayIsNotAllocated) {
  // The second constructor argument 0 makes partition 4 empty; the query still succeeds and
  // reports length 0.
  platform::SimDriver driver(platform::CameraConfig(), 0);
  const int fd = driver.open(platform::videoDevice().c_str(), O_RDWR);
  Record<592> r{};
  put32(r.data() + 8, 4);
  ASSERT_EQ(driver.ioctl(fd, kMemblock, r.data()), 0);
  EXPECT_EQ(get64(r.data() + 24), 0u);
  driver.close(fd);
}

TEST_F(SimDriverTest, CanvasesFollowTheViewAtTheirScales) {
  cv::Mat view(1080, 1920, CV_8UC3, cv::Scalar(20, 20, 20));
  // The bright block covers columns 320 to 619 and rows 60 to 359 of the view.
  cv::rectangle(view, cv::Rect(320, 60, 300, 300), cv::Scalar(250, 250, 250), cv::FILLED);
  driver.showView(view);
  const cv::Mat c0 = driver.canvasPicture(0);
  const cv::Mat c1 = driver.canvasPicture(1);
  const cv::Mat c2 = driver.canvasPicture(2);
  ASSERT_EQ(c1.size(), cv::Size(640, 360));
  ASSERT_EQ(c2.size(), cv::Size(1280, 960));
  EXPECT_GT(c0.at<cv::Vec3b>(200, 400)[0], 200);
  // Point (400, 200) divided by 3 is (133, 66), which lies inside the block shrunk to a third.
  EXPECT_GT(c1.at<cv::Vec3b>(200 / 3, 400 / 3)[0], 200) << "canvas 1 is canvas 0 at a third";
  // With the default xoff 320 and yoff 60, canvas 2's (10, 10) shows view point (330, 70), inside
  // the block, and (400, 400) shows (720, 460), outside it.
  EXPECT_GT(c2.at<cv::Vec3b>(10, 10)[0], 200) << "canvas 2 starts at (xoff, yoff)";
  EXPECT_LT(c2.at<cv::Vec3b>(400, 400)[0], 40);
}

TEST(SimDriverCorridor, TheTurnedCameraShowsTheViewCounterClockwise) {
  platform::CameraConfig camera;
  camera.corridor = true;
  platform::SimDriver driver(camera);
  // The corridor view stands upright, 1080 wide and 1920 tall, while canvas 0 stays 1920 x 1080.
  cv::Mat view(1920, 1080, CV_8UC3, cv::Scalar(20, 20, 20));
  // A bright block at the top-left of the upright view.
  cv::rectangle(view, cv::Rect(0, 0, 100, 100), cv::Scalar(250, 250, 250), cv::FILLED);
  driver.showView(view);
  const cv::Mat c0 = driver.canvasPicture(0);
  // Worked: the block's centre, view u = 50 and v = 50, lands on canvas 0 at column 50, row 1079 -
  // 50.
  EXPECT_GT(c0.at<cv::Vec3b>(1079 - 50, 50)[0], 200) << "view column u lands on row 1080 - u";
  EXPECT_LT(c0.at<cv::Vec3b>(50, 50)[0], 40);
}

TEST_F(SimDriverTest, KeepsTheShownOverlayAndRefusesAreasOutsideThePartition) {
  Record<592> m = memblock(4);
  ASSERT_EQ(driver.ioctl(fd, kMemblock, m.data()), 0);
  const uint64_t length = get64(m.data() + 24);
  auto* base = static_cast<uint8_t*>(
      driver.mmap(nullptr, length, PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(get64(m.data() + 16))));
  ASSERT_NE(base, MAP_FAILED);
  // Colour 1 opaque red in colour table 2, at byte 2048 (the insert names its table, so this
  // need not be the 4096 that OlayUtil places stream 2's at); stream 2's index image in data
  // area 2, at 16384 + 2 areas.
  const uint64_t clut = 2048;
  // Index data starts at byte 16384 and the rest of the partition is split into five equal areas;
  // stream 2's image begins two areas in.
  const uint64_t data = 16384 + 2 * ((length - 16384) / 5);
  // Each table entry is four bytes, so entry 1 spans bytes 4 to 7; they are read back in the same
  // order as one Vec4b.
  base[clut + 4] = 240;
  base[clut + 5] = 90;
  base[clut + 6] = 82;
  base[clut + 7] = 255;
  std::memset(base + data, 0, 640 * 360);
  // Index 1 fills all 640 columns of row 100 and picks table entry 1; every other row is index 0.
  std::memset(base + data + 100 * 640, 1, 640);  // row 100 is red

  EXPECT_EQ(driver.insertCount(), 0);
  Record<328> r = insert(2, 640, 360, clut, data);
  ASSERT_EQ(driver.ioctl(fd, kInsert, r.data()), 0);
  platform::SimDriver::ShownOverlay shown;
  ASSERT_TRUE(driver.shownOverlay(2, &shown));
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.indices.at<uint8_t>(100, 5), 1);
  EXPECT_EQ(shown.indices.at<uint8_t>(101, 5), 0);
  EXPECT_EQ(shown.clut.at<cv::Vec4b>(0, 1), cv::Vec4b(240, 90, 82, 255));

  // The snapshot renders stream 2 through its table into BGR, so row 100 has a high third channel
  // and a low first one.
  const cv::Mat snap = driver.snapshot(2);
  const cv::Vec3b red = snap.at<cv::Vec3b>(100, 5);
  EXPECT_GT(red[2], 200);
  EXPECT_LT(red[0], 60);
  TestDir dir;
  ASSERT_TRUE(driver.writeSnapshot(2, dir.file("s.png")));
  EXPECT_EQ(cv::imread(dir.file("s.png")).size(), cv::Size(640, 360));

  // Data starting at length - 1000 cannot hold 640 * 360 bytes inside the partition, so the insert
  // is refused.
  Record<328> outside = insert(2, 640, 360, clut, length - 1000);
  EXPECT_EQ(driver.ioctl(fd, kInsert, outside.data()), -1);
  // Bytes from 40 on belong to a second area, so a nonzero byte there makes the record invalid.
  Record<328> second = insert(2, 640, 360, clut, data);
  second[8 + 32] = 1;  // a second area filled
  EXPECT_EQ(driver.ioctl(fd, kInsert, second.data()), -1);

  // A record naming only stream 2, with every area left empty, switches its overlay off;
  // shownOverlay still finds the stream but reports it disabled.
  Record<328> off{};
  put32(off.data(), 2);
  ASSERT_EQ(driver.ioctl(fd, kInsert, off.data()), 0);
  ASSERT_TRUE(driver.shownOverlay(2, &shown));
  EXPECT_FALSE(shown.enabled);
  driver.munmap(base, length);
}

TEST(SimDriverSystem, RebootIsRecordedNotPerformed) {
  platform::SimDriver driver;
  errno = 0;
  // reboot fails with EPERM and nothing restarts, but rebootCount still counts the call.
  EXPECT_EQ(driver.reboot(0x01234567), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(driver.rebootCount(), 1);
  driver.sync();
  EXPECT_EQ(driver.syncCount(), 1);
}

TEST(DeviceSeam, ScopedDeviceReplacesTheProcessDefault) {
  platform::SimDriver driver;
  {
    // While the guard lives, platform::device() returns this driver; when the guard goes out of
    // scope the process default returns.
    platform::ScopedDevice guard(&driver);
    EXPECT_EQ(&platform::device(), &driver);
  }
  EXPECT_NE(&platform::device(), &driver);
}

}  // namespace

namespace {

// The screening process's driver: scene, camera mounting and snapshots from the environment.
TEST(SimDriverEnvironment, PlaysTheNamedSceneTurnedAsConfiguredAndWritesSnapshots) {
  TestDir dir;
  // corridor_mode=1 in camera.conf, found through PELLUCOR_SCRIPT_DIR, makes the driver turn the
  // view.
  std::ofstream(dir.file("camera.conf")) << "xoff=320\nyoff=60\ncorridor_mode=1\n";
  cv::Mat picture(400, 300, CV_8UC3, cv::Scalar(10, 10, 10));
  cv::rectangle(picture, cv::Rect(0, 0, 50, 50), cv::Scalar(250, 250, 250), cv::FILLED);
  cv::imwrite(dir.file("p.png"), picture);
  std::ofstream(dir.file("scene.json"))
      << R"({"background": [0, 0, 0], "items": [{"image": "p.png", "duration": 100,
             "corridor_placement": {"x": 0, "y": 0, "width": 300, "height": 400}}]})";
  // The variables are removed once fromEnvironment returns; the checks below show that the driver
  // keeps what it read.
  setenv("PELLUCOR_SCRIPT_DIR", dir.path().c_str(), 1);
  setenv("PELLUCOR_SIM_SCENE", dir.file("scene.json").c_str(), 1);
  setenv("PELLUCOR_SIM_SNAPSHOT_DIR", dir.path().c_str(), 1);
  std::unique_ptr<platform::SimDriver> driver = platform::SimDriver::fromEnvironment();
  unsetenv("PELLUCOR_SCRIPT_DIR");
  unsetenv("PELLUCOR_SIM_SCENE");
  unsetenv("PELLUCOR_SIM_SNAPSHOT_DIR");
  EXPECT_TRUE(driver->camera().corridor);

  const int fd = driver->open(platform::videoDevice().c_str(), O_RDWR);
  Record<688> r{};
  put32(r.data(), 6);
  // A description request for canvas 0, built inline like desc(0).
  put16(r.data() + 8, 0);
  ASSERT_EQ(driver->ioctl(fd, kDesc, r.data()), 0);  // the canvases follow the scene now
  const cv::Mat c0 = driver->canvasPicture(0);
  // corridor_placement puts the picture's 50 x 50 block at the view's top-left, which turns onto
  // rows near 1079 of canvas 0.
  EXPECT_GT(c0.at<cv::Vec3b>(1079 - 25, 25)[0], 200) << "the view's top-left, turned";
  EXPECT_LT(c0.at<cv::Vec3b>(25, 25)[0], 40);

  // Inserts stream 0's full 1920 x 1080 area with index data at 16384 and colour table offset 0.
  // With a snapshot directory set, this writes overlay_stream0.png there.
  Record<328> insert{};
  put32(insert.data(), 0);
  insert[4] = 3;
  put16(insert.data() + 8, 1);
  put16(insert.data() + 8 + 6, 1920);
  put16(insert.data() + 8 + 8, 1920);
  put16(insert.data() + 8 + 10, 1080);
  put32(insert.data() + 8 + 12, 1920 * 1080);
  put64(insert.data() + 8 + 24, 16384);
  ASSERT_EQ(driver->ioctl(fd, kInsert, insert.data()), 0);
  EXPECT_EQ(cv::imread(dir.file("overlay_stream0.png")).size(), cv::Size(1920, 1080));
  driver->close(fd);

  // A scene path that does not exist makes fromEnvironment throw runtime_error.
  setenv("PELLUCOR_SIM_SCENE", dir.file("missing.json").c_str(), 1);
  EXPECT_THROW(platform::SimDriver::fromEnvironment(), std::runtime_error);
  unsetenv("PELLUCOR_SIM_SCENE");
}

}  // namespace
