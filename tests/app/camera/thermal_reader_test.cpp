#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "thermalReader.h"
#include "thermal_source.h"

namespace {

uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof(b));
  return b;
}

// A reader whose frame is filled by writing `values` through a real pipe.
class ThermalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = dir.file("thermal.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("PELLUCOR_THERMAL_FIFO", fifo.c_str(), 1);
  }
  void TearDown() override { unsetenv("PELLUCOR_THERMAL_FIFO"); }

  // Writes the frames (one per reader visit) from another thread while `reads` visits run.
  void deliver(ThermalReader& reader, std::vector<platform::ThermalFrame> frames, int reads,
               platform::ThermalSourceOptions options = {}) {
    options.fifo = fifo;
    options.fps = 0;
    options.frames = static_cast<long>(frames.size());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      platform::runThermalSource(
          options, [&](long n) { return frames[static_cast<size_t>(n - 1)]; }, stop);
    });
    for (int i = 0; i < reads; ++i) reader.readThermalFrame();
    stop.store(true);
    writer.join();
  }

  platform::ThermalFrame uniform(uint16_t value) {
    platform::ThermalFrame frame;
    frame.fill(value);
    return frame;
  }

  TestDir dir;
  std::string fifo;
  CapturedLog log;
};

TEST_F(ThermalReaderTest, ExactSinglePrecisionConversions) {
  struct Case {
    uint16_t value;
    DbManager::TemperatureUnit unit;
    float offset;
    uint32_t expectedBits;
  };
  const Case cases[] = {
      {27315, DbManager::CELSIUS, 0.0f, 0xB1000000},  // -1.86e-09, not 0
      {31015, DbManager::CELSIUS, 0.0f, bits(37.0f)},
      {31015, DbManager::FAHRENHEIT, 0.0f, 0x42C53334},  // 98.600006
      {30215, DbManager::CELSIUS, 0.0f, bits(29.0f)},
      {30215, DbManager::FAHRENHEIT, 0.0f, 0x42A86667},  // 84.200005
      {31065, DbManager::FAHRENHEIT, 1.5f, bits(101.0f)},
  };
  for (const Case& c : cases) {
    ThermalReader reader(log.logger, c.offset, c.unit);
    platform::ThermalFrame frame = uniform(20000);
    frame[5 * 160 + 7] = c.value;
    deliver(reader, {frame}, 1);
    const ROI one{7, 5, 8, 6};
    EXPECT_EQ(bits(reader.getAvgTempInRegion(one)), c.expectedBits) << c.value;
    if (c.value != 27315) {
      EXPECT_EQ(bits(reader.getMaxTempInRegion(one)), c.expectedBits) << c.value;
      EXPECT_EQ(bits(reader.getMaxTempInFrame()), c.expectedBits) << c.value;
    }
  }
}

TEST_F(ThermalReaderTest, RegionStatistics) {
  ThermalReader celsius(log.logger, 0.0f, DbManager::CELSIUS);
  platform::ThermalFrame frame = uniform(26315);  // -10 C everywhere
  frame[0] = 30215;                               // 29 C at (0, 0)
  frame[1] = 31015;                               // 37 C at (1, 0)
  deliver(celsius, {frame}, 1);

  EXPECT_FLOAT_EQ(celsius.getAvgTempInRegion(ROI{0, 0, 2, 1}), 33.0f);
  EXPECT_FLOAT_EQ(celsius.getMaxTempInRegion(ROI{0, 0, 2, 1}), 37.0f);
  // All below freezing: the maximum starts at 0 C, the mean is the true one.
  EXPECT_EQ(celsius.getMaxTempInRegion(ROI{10, 10, 20, 20}), 0.0f);
  EXPECT_NEAR(celsius.getAvgTempInRegion(ROI{10, 10, 20, 20}), -10.0f, 1e-4);
  EXPECT_EQ(celsius.getMaxTempInRegion(ROI{5, 5, 6, 6}), 0.0f) << "one freezing pixel";

  ThermalReader fahrenheit(log.logger, 0.5f, DbManager::FAHRENHEIT);
  for (const ROI& empty : {ROI{3, 3, 3, 9}, ROI{3, 3, 9, 3}}) {
    EXPECT_EQ(bits(celsius.getAvgTempInRegion(empty)), 0x7FC00000u);
    EXPECT_TRUE(std::isnan(fahrenheit.getAvgTempInRegion(empty)));
    EXPECT_EQ(celsius.getMaxTempInRegion(empty), 0.0f);
    EXPECT_EQ(fahrenheit.getMaxTempInRegion(empty), 32.5f);
  }
  EXPECT_EQ(celsius.getUnitStr(), "C");
  EXPECT_EQ(fahrenheit.getUnitStr(), "F");
  EXPECT_EQ(ThermalReader(log.logger, 0, static_cast<DbManager::TemperatureUnit>(7)).getUnitStr(), "F");
}

TEST_F(ThermalReaderTest, ShortFrameKeepsTheOldTail) {
  ThermalReader reader(log.logger, 0.0f, DbManager::CELSIUS);
  platform::ThermalSourceOptions options;
  options.fault = platform::ThermalSourceOptions::Fault::kShort;
  options.faultEvery = 2;
  options.shortBytes = 1000;  // the first 500 values
  deliver(reader, {uniform(30215), uniform(31015)}, 2, options);
  EXPECT_FLOAT_EQ(reader.getMaxTempInRegion(ROI{0, 0, 160, 3}), 37.0f);
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{0, 0, 160, 3}), 37.0f) << "rows 0-2: 480 values";
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{20, 3, 21, 4}), 29.0f) << "value 500 is old";
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{19, 3, 20, 4}), 37.0f) << "value 499 is new";
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{0, 4, 160, 120}), 29.0f);
}

TEST_F(ThermalReaderTest, StalledWriterBlocksTheReadUntilItDelivers) {
  ThermalReader reader(log.logger, 0.0f, DbManager::CELSIUS);
  platform::ThermalSourceOptions options;
  options.fault = platform::ThermalSourceOptions::Fault::kStall;
  options.faultEvery = 2;
  options.stallSeconds = 0.5;
  const auto start = std::chrono::steady_clock::now();
  deliver(reader, {uniform(30215), uniform(31015)}, 2, options);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.45);
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 37.0f) << "the stalled frame arrived";
}

TEST_F(ThermalReaderTest, VisitWithoutDataKeepsTheFrame) {
  ThermalReader reader(log.logger, 0.0f, DbManager::CELSIUS);
  deliver(reader, {uniform(30215)}, 1);
  // A writer that opens the pipe and closes it again without writing.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    close(fd);
  });
  reader.readThermalFrame();
  writer.join();
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 29.0f);

  setenv("PELLUCOR_THERMAL_FIFO", dir.file("missing").c_str(), 1);
  ThermalReader missing(log.logger, 0.0f, DbManager::CELSIUS);
  missing.readThermalFrame();  // nothing to open: returns at once
  EXPECT_EQ(missing.getMaxTempInFrame(), 0.0f);
  EXPECT_EQ(log.text(), "") << "the reader never logs";
}

}  // namespace
