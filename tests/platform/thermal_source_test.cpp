// The thermal source program, run as its own process and read through a real named pipe the
// way the screening program reads it: open, one read, close.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_config.h"
#include "emulator.h"
#include "scene.h"
#include "scene_player.h"
#include "test_dir.h"
#include "thermal_frame.h"

// Handed to posix_spawn so the source starts with the test's own environment.
extern char** environ;

namespace {

const std::string kProgram = std::string(PELLUCOR_BINARY_DIR) + "/platform/pellucor_thermal_source";
const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images";

class Source {
 public:
  // Throws when the program cannot be started: a test would otherwise wait forever on a
  // pipe that no writer opens.
  explicit Source(std::vector<std::string> args) {
    // The program's path becomes argv[0], and under emulation the emulator's words go in front of
    // it, so the emulator's first word becomes what is started.
    args.insert(args.begin(), kProgram);
    args = pellucor_test::throughEmulator(args);
    std::vector<char*> argv;
    // The pointers point into the strings of `args`, which live until the constructor returns, and
    // posix_spawn has used them by then.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number rather than setting errno, hence strerror(error). It
    // does not search PATH, so argv[0] must be a usable path.
    const int error = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
  ~Source() {
    // Skipped once the child has been reaped, so a pid the system may already have given to
    // another process is never signalled.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGTERM);
      wait();
    }
  }
  // True when the process ended by itself or by the signal.
  bool terminate() {
    // A source that already exited by itself is still reaped here, and its exit status 0 also
    // counts as success.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
           (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // A child ended by a signal gives -1, which the tests tell apart from the exit codes 0, 1 and
    // 2 they expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

// One visit of the reader; returns the byte count of the single read.
ssize_t readOnce(const std::string& fifo, std::vector<uint8_t>* bytes) {
  // Filled with 0xEE first, so bytes the read did not reach stay recognisable, as the short-frame
  // test checks at index 1000.
  bytes->assign(platform::kThermalFrameBytes, 0xEE);
  // Opening for reading blocks until the source opens the pipe for writing, and that is how the
  // test waits for it.
  const int fd = open(fifo.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  // Exactly one read: a short write shows up as a short count, and a writer that closes without
  // writing gives 0.
  const ssize_t n = read(fd, bytes->data(), bytes->size());
  close(fd);
  return n;
}

uint16_t valueAt(const std::vector<uint8_t>& bytes, int x, int y) {
  // Row-major, 160 pixels a row, two bytes a pixel, low byte first. For example (78, 41) starts at
  // (41·160 + 78)·2 = 13276.
  const size_t i = static_cast<size_t>(y * 160 + x) * 2;
  return static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
}

class ThermalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = dir.file("thermal.fifo");
    // The pipe must exist before the source starts, so the fixture makes it in SetUp.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  TestDir dir;
  std::string fifo;
};

TEST_F(ThermalSourceTest, FramesCarryTheScenesTemperaturesWhereTheFaceIs) {
  const std::string scene = dir.file("scene.json");
  std::ofstream(scene) << R"({"background_temperature": 20.0, "noise": 0.05, "items": [
    {"image": ")" << kImages
                       << R"(/grace_hopper.jpg", "duration": 1000,
     "placement": {"x": 700, "y": 200, "width": 512, "height": 600},
     "faces": [{"box": [169.1, 123, 352.2, 327.7], "eyes": [[222.1, 190.7], [305.4, 186]],
                "inner_eye_corners": [[245, 192], [283, 190]],
                "skin_temperature": 34.0, "eye_corner_temperature": 36.8}]}]})";
  // With --frames 1 the source stops after one frame, which is what lets wait() return.
  Source source({"--fifo", fifo, "--scene", scene, "--frames", "1", "--xoff", "320", "--yoff", "60",
                 "--corridor", "0"});
  ASSERT_TRUE(source.started());
  std::vector<uint8_t> bytes;
  ASSERT_EQ(readOnce(fifo, &bytes), static_cast<ssize_t>(platform::kThermalFrameBytes));
  EXPECT_EQ(source.wait(), 0);
  // Inner corner (245, 192) of the picture is canvas-0 (945, 392), thermal (78.1, 41.5).
  EXPECT_EQ(valueAt(bytes, 78, 41), platform::thermalValue(36.8));
  // The literal pins the result of thermalValue itself, so a change in that conversion fails here
  // too.
  EXPECT_EQ(valueAt(bytes, 78, 41), 30995);
  // Right eye's inner corner: canvas-0 (983, 390), thermal (82.9, 41.25).
  EXPECT_EQ(valueAt(bytes, 82, 41), 30995);
  // The tolerance of 25 absorbs the 0.05 noise the scene asks for.
  EXPECT_NEAR(valueAt(bytes, 80, 52), platform::thermalValue(34.0), 25);  // cheek
  // Pixel (5, 5) lies far from the placed picture, so it carries the background temperature.
  EXPECT_NEAR(valueAt(bytes, 5, 5), platform::thermalValue(20.0), 25);
}

TEST_F(ThermalSourceTest, ShortFramesDeliverFewerBytes) {
  // With --fault-every 2 the first frame is whole and the second is cut to 1000 bytes. The value
  // of --fps keeps the two frames close together.
  Source source({"--fifo", fifo, "--frames", "2", "--fault", "short", "--fault-every", "2", "--short-bytes",
                 "1000", "--fps", "100"});
  std::vector<uint8_t> bytes;
  // A whole frame is 38400 bytes, that is 160 pixels of two bytes times 120 rows.
  EXPECT_EQ(readOnce(fifo, &bytes), 38400);
  EXPECT_EQ(readOnce(fifo, &bytes), 1000);
  // Byte 1000 still holds the fill value, so the read stopped exactly at the short length.
  EXPECT_EQ(bytes[1000], 0xEE);
  EXPECT_EQ(source.wait(), 0);
}

TEST_F(ThermalSourceTest, StallKeepsTheReaderWaitingThenDelivers) {
  Source source({"--fifo", fifo, "--frames", "1", "--fault", "stall", "--stall-seconds", "0.6"});
  std::vector<uint8_t> bytes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readOnce(fifo, &bytes), 38400);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Checked against 0.5 rather than 0.6 to leave room for timer granularity.
  EXPECT_GE(waited, 0.5);
  EXPECT_EQ(source.wait(), 0);
}

TEST_F(ThermalSourceTest, ReopenClosesWithoutAFrame) {
  Source source({"--fifo", fifo, "--frames", "1", "--fault", "reopen", "--stall-seconds", "0.05"});
  std::vector<uint8_t> bytes;
  // The source opens the pipe and closes it without writing, so the single read sees end of file.
  EXPECT_EQ(readOnce(fifo, &bytes), 0);
  EXPECT_EQ(source.wait(), 0);
}

TEST_F(ThermalSourceTest, RefusesAPathThatIsNotAPipe) {
  std::ofstream(dir.file("plain")) << "x";
  Source source({"--fifo", dir.file("plain"), "--frames", "1"});
  // A regular file in place of a pipe makes the source exit with code 1, and an unknown fault name
  // makes it exit with code 2.
  EXPECT_EQ(source.wait(), 1);
  Source bad({"--fault", "sometimes"});
  EXPECT_EQ(bad.wait(), 2);
}

TEST_F(ThermalSourceTest, SigtermEndsAWaitingSource) {
  Source source({"--fifo", fifo});
  // The 0.3 s pause lets the source reach its blocking open of the pipe before the signal is sent.
  usleep(300000);
  // No reader comes; the source still stops on request.
  EXPECT_TRUE(source.terminate());
}

}  // namespace
