#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "thermalReader.h"
#include "thermal_source.h"

namespace {

// Opens the pipe for writing once a reader has it open; -1 when none comes within 10 s.
int openForWriting(const std::string& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof(b));
  return b;
}

// A visit whose writer of the test's own runs `write` on the pipe while the reader waits.
// The writer opens only once the reader has the pipe open, as the thermal process does.
template <typename Write>
bool visit(ThermalReader& reader, const std::string& fifo, Write write) {
  std::future<bool> read = std::async(std::launch::async, [&] { return reader.readThermalFrame(); });
  const int fd = openForWriting(fifo);
  EXPECT_GE(fd, 0) << "the reader never opened the pipe";
  if (fd >= 0) {
    write(fd);
    close(fd);
  }
  EXPECT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader kept waiting";
  return read.get();
}

void writeBytes(int fd, const std::vector<uint8_t>& bytes, size_t count) {
  ASSERT_EQ(write(fd, bytes.data(), count), static_cast<ssize_t>(count));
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

  bool sendWhole(ThermalReader& reader, const std::vector<uint8_t>& bytes) {
    return visit(reader, fifo, [&](int fd) { writeBytes(fd, bytes, bytes.size()); });
  }
  std::future<bool> startRead(ThermalReader& reader) {
    return std::async(std::launch::async, [&reader] { return reader.readThermalFrame(); });
  }
  // The read's result; false when it is still waiting after 10 s.
  bool finish(std::future<bool>& read) {
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader kept waiting";
      run.store(false);
    }
    return read.get();
  }
  // Opens the pipe as a writer once the reader has it open, sends the bytes and closes.
  void writeWhole(const std::vector<uint8_t>& bytes) {
    const int fd = openForWriting(fifo);
    ASSERT_GE(fd, 0) << "the reader never opened the pipe";
    writeBytes(fd, bytes, bytes.size());
    close(fd);
  }
  // A second whole frame two seconds after the first: the outage is over.
  void resumeSteadily(ThermalReader& reader) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(sendWhole(reader, warm));
  }

  static platform::ThermalFrame uniform(uint16_t value) {
    platform::ThermalFrame frame;
    frame.fill(value);
    return frame;
  }

  TestDir dir;
  std::string fifo;
  const std::vector<uint8_t> warm = platform::thermalBytes(uniform(31015));  // 37 C
  CapturedLog log;
  std::atomic<bool> run{true};
};

TEST_F(ThermalReaderTest, ExactSinglePrecisionConversions) {
  struct Case {
    uint16_t value;
    SettingsRecord::TemperatureUnit unit;
    float offset;
    uint32_t expectedBits;
  };
  const Case cases[] = {
      {27315, SettingsRecord::CELSIUS, 0.0f, 0xB1000000},  // -1.86e-09, not 0
      {31015, SettingsRecord::CELSIUS, 0.0f, bits(37.0f)},
      {31015, SettingsRecord::FAHRENHEIT, 0.0f, 0x42C53334},  // 98.600006
      {30215, SettingsRecord::CELSIUS, 0.0f, bits(29.0f)},
      {30215, SettingsRecord::FAHRENHEIT, 0.0f, 0x42A86667},  // 84.200005
      {31065, SettingsRecord::FAHRENHEIT, 1.5f, bits(101.0f)},
  };
  for (const Case& c : cases) {
    ThermalReader reader(log.logger, c.offset, c.unit, run);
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
  ThermalReader celsius(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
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

  ThermalReader fahrenheit(log.logger, 0.5f, SettingsRecord::FAHRENHEIT, run);
  for (const ROI& empty : {ROI{3, 3, 3, 9}, ROI{3, 3, 9, 3}}) {
    EXPECT_EQ(bits(celsius.getAvgTempInRegion(empty)), 0x7FC00000u);
    EXPECT_TRUE(std::isnan(fahrenheit.getAvgTempInRegion(empty)));
    EXPECT_EQ(celsius.getMaxTempInRegion(empty), 0.0f);
    EXPECT_EQ(fahrenheit.getMaxTempInRegion(empty), 32.5f);
  }
  EXPECT_EQ(celsius.getUnitStr(), "C");
  EXPECT_EQ(fahrenheit.getUnitStr(), "F");
  EXPECT_EQ(ThermalReader(log.logger, 0, static_cast<SettingsRecord::TemperatureUnit>(7), run).getUnitStr(),
            "F");
}

// Short frames between whole ones, as a failing writer sends them: none is measured, and the
// outage is logged once, ending only when whole frames have come steadily for two seconds.
TEST_F(ThermalReaderTest, ShortFramesAreDiscardedAndTheOutageLoggedOnce) {
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
  const std::vector<uint8_t> cool = platform::thermalBytes(uniform(30215));  // 29 C
  EXPECT_TRUE(sendWhole(reader, cool));

  EXPECT_FALSE(visit(reader, fifo, [&](int fd) { writeBytes(fd, warm, warm.size() / 2); }));
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 29.0f) << "half a new frame";
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{0, 0, 160, 120}), 29.0f) << "half a new frame";
  // A frame written in pieces is one whole frame.
  EXPECT_TRUE(visit(reader, fifo, [&](int fd) {
    writeBytes(fd, warm, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(write(fd, warm.data() + 1000, warm.size() - 1000), static_cast<ssize_t>(warm.size() - 1000));
  }));
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{0, 0, 160, 120}), 37.0f);
  EXPECT_FALSE(visit(reader, fifo, [&](int fd) { writeBytes(fd, cool, cool.size() - 2); }));
  EXPECT_FLOAT_EQ(reader.getAvgTempInRegion(ROI{0, 0, 160, 120}), 37.0f) << "all but the last value";
  EXPECT_EQ(log.text(), "warning No thermal frames: a frame from " + fifo +
                            " ended after 19200 of 38400 bytes and was discarded\n")
      << "the second short frame belongs to the same outage";

  EXPECT_TRUE(sendWhole(reader, cool));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(sendWhole(reader, cool));
  EXPECT_EQ(log.count("warning "), 1) << log.text();
  EXPECT_EQ(log.count("info Thermal frames from " + fifo + " resumed\n"), 1) << log.text();
}

TEST_F(ThermalReaderTest, StalledWriterIsWaitedForUntilItDelivers) {
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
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

// A writer that opens the pipe and closes it again without a byte has sent no frame: the
// reader goes on waiting for one instead of measuring the old frame again.
TEST_F(ThermalReaderTest, VisitWithoutDataIsWaitedThrough) {
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
  std::future<bool> read = startRead(reader);
  const int empty = openForWriting(fifo);
  ASSERT_GE(empty, 0);
  close(empty);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  writeWhole(warm);
  EXPECT_TRUE(finish(read));
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 37.0f);
  EXPECT_EQ(log.text(), "") << "an empty visit is no outage";
}

TEST_F(ThermalReaderTest, MissingPipeIsWaitedForAndLoggedOnce) {
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
  std::future<bool> read = startRead(reader);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(reader.getMaxTempInFrame(), 0.0f) << "nothing measured before the first whole frame";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeWhole(warm);
  EXPECT_TRUE(finish(read));
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 37.0f);
  resumeSteadily(reader);
  EXPECT_EQ(log.text(), "warning No thermal frames: " + fifo + " does not exist; waiting for it\n" +
                            "info Thermal frames from " + fifo + " resumed\n");
}

// A restarted thermal process makes a new pipe at the same path; the reader, waiting on the
// old one, follows it there.
TEST_F(ThermalReaderTest, PipeMadeAnewIsFollowed) {
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
  std::future<bool> read = startRead(reader);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeWhole(warm);
  EXPECT_TRUE(finish(read));
  EXPECT_FLOAT_EQ(reader.getMaxTempInFrame(), 37.0f);
}

// Five seconds without a frame is an outage although nothing failed: no writer came.
TEST_F(ThermalReaderTest, PipeWithoutWriterIsLoggedAfterFiveSeconds) {
  ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, run);
  std::future<bool> read = startRead(reader);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(5600)), std::future_status::timeout);
  writeWhole(warm);
  EXPECT_TRUE(finish(read));
  resumeSteadily(reader);
  EXPECT_EQ(log.text(), "warning No thermal frames: none from " + fifo +
                            " for 5 s (0 bytes of a frame so far); waiting\n" + "info Thermal frames from " +
                            fifo + " resumed\n");
}

// However the pipe stands, a stop ends the wait at once and leaves the frame as it was.
TEST_F(ThermalReaderTest, StopEndsTheWaitInEveryState) {
  enum class State { missing, noWriter, stalledWriter };
  for (const State state : {State::missing, State::noWriter, State::stalledWriter}) {
    SCOPED_TRACE(static_cast<int>(state));
    if (state == State::missing) {
      ASSERT_EQ(unlink(fifo.c_str()), 0);
    }
    std::atomic<bool> stoppable{true};
    ThermalReader reader(log.logger, 0.0f, SettingsRecord::CELSIUS, stoppable);
    std::future<bool> read = std::async(std::launch::async, [&] { return reader.readThermalFrame(); });
    int fd = -1;
    if (state == State::stalledWriter) {
      fd = openForWriting(fifo);
      ASSERT_GE(fd, 0);
      writeBytes(fd, platform::thermalBytes(uniform(31015)), 1000);
    }
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    const auto stoppedAt = std::chrono::steady_clock::now();
    stoppable.store(false);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(1));
    EXPECT_FALSE(read.get());
    EXPECT_EQ(reader.getMaxTempInFrame(), 0.0f) << "the frame is as it was";
    if (fd >= 0) close(fd);
    if (state == State::missing) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
  }
}

}  // namespace
