// The real program when its thermal source goes away: the loop waits without spinning and
// without reporting a temperature it did not read, logs the outage once, follows a restarted
// source, and a stop ends the wait whatever state the pipe is in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "build_slowdown.h"
#include "emulator.h"
#include "end_to_end_checks.h"

namespace {

using namespace end_to_end;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system time the process has used, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ScreeningRun::Options personOptions() {
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  ScreeningRun::Options options;
  options.scene = sceneOf({pictureItem(person)});
  options.settings = {{"temperature_unit", "C"}};
  return options;
}

std::string fifoOf(const ScreeningRun& run) { return run.dir() + "/thermal.fifo"; }

// Waits until the program has measured a face, so that the overlay shows boxes.
void awaitMeasuredFace(ScreeningRun& run) {
  ASSERT_TRUE(run.client().waitUntil(
      [](const std::vector<std::string>& texts) {
        return !texts.empty() && isFull(json::parse(texts.back()));
      },
      seconds(60)))
      << "no measured face";
}

TEST(ThermalOutage, SourceGoneIsWaitedForQuietlyAndItsRestartFollowed) {
  auto run = startRun(personOptions());
  ASSERT_TRUE(run);
  awaitMeasuredFace(*run);

  // The thermal process dies and its pipe goes with it.
  run->stopThermal();
  std::filesystem::remove(fifoOf(*run));
  const std::size_t logAtStop = run->applicationLog().size();
  std::this_thread::sleep_for(seconds(1));  // the iteration in progress ends
  const std::size_t before = run->client().packets().size();
  const Clock::time_point start = Clock::now();
  const double cpuBefore = cpuSeconds(run->program().pid());
  std::this_thread::sleep_for(seconds(5));
  const double cpu = (cpuSeconds(run->program().pid()) - cpuBefore) / secondsSince(start);
  const double rate = static_cast<double>(run->client().packets().size() - before) / secondsSince(start);
  std::printf("thermal source gone: %.2f packets a second, %.1f %% of one CPU\n", rate, cpu * 100);
  EXPECT_LT(rate, 2.0);
  EXPECT_LT(cpu, 0.2);
  const std::vector<ScreeningRun::Packet> packets = run->packets();
  std::size_t measured = 0;
  for (std::size_t i = before; i < packets.size(); ++i) measured += isFull(packets[i].body) ? 1 : 0;
  EXPECT_EQ(measured, 0u) << "packets with a temperature that no thermal frame gave";
  const std::string outageLog = run->applicationLog().substr(logAtStop);
  EXPECT_LE(count(outageLog, "\n"), 5u) << outageLog;
  EXPECT_EQ(count(outageLog, "[warning] No thermal frames: " + fifoOf(*run) + " does not exist"), 1u)
      << outageLog;

  // A new thermal process makes a new pipe: packets come again, with real measurements.
  const std::size_t atRestart = run->client().packets().size();
  const Clock::time_point restart = Clock::now();
  run->startThermal({});
  ASSERT_TRUE(run->waitForPackets(atRestart + 1, seconds(30)));
  const double resumedAfter = secondsSince(restart);
  std::printf("packets resumed %.2f s after the thermal source's restart\n", resumedAfter);
  EXPECT_LT(resumedAfter, 10.0 * kBuildSlowdown);
  awaitMeasuredFace(*run);
  EXPECT_NEAR(json::parse(run->client().packets().back())["temperature_measured"].get<double>(), 36.6, 0.3);
  const auto logDeadline = Clock::now() + seconds(30);
  while (count(run->applicationLog(), "[info] Thermal frames from " + fifoOf(*run) + " resumed") == 0 &&
         Clock::now() < logDeadline)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(count(run->applicationLog(), "[info] Thermal frames from " + fifoOf(*run) + " resumed"), 1u);
  expectCleanStop(*run);
}

enum class PipeState { missing, withoutWriter, stalledWriter };

class StopWhileWaiting : public ::testing::TestWithParam<PipeState> {};

// A stop ends the wait for a thermal frame at once; the end sequence runs as usual: no further
// packet, the overlay cleared and shown, the servers' threads joined, status 0.
TEST_P(StopWhileWaiting, EndsWithinASecondAndClearsTheOverlay) {
  ScreeningRun::Options options = personOptions();
  options.snapshotInterval = 0;
  auto run = startRun(options);
  ASSERT_TRUE(run);
  awaitMeasuredFace(*run);
  // The overlay is pushed, and its snapshot written, after the packet has left.
  const auto drawn = [&] {
    const cv::Mat shown = cv::imread(run->snapshotPath(5));
    return !shown.empty() && colourPixels(shown, cv::Rect(0, 0, shown.cols, shown.rows), kBlue) > 100;
  };
  const auto deadline = Clock::now() + pellucor_test::scaledForEmulation(seconds(10));
  while (!drawn() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(drawn()) << "the overlay never showed the face box";

  run->stopThermal();
  if (GetParam() == PipeState::missing) std::filesystem::remove(fifoOf(*run));
  if (GetParam() == PipeState::stalledWriter)
    run->startThermal({"--fault", "stall", "--fault-every", "1", "--stall-seconds", "600"});
  // The frame in progress ends and the program settles into its wait.
  std::this_thread::sleep_for(pellucor_test::scaledForEmulation(seconds(1)));
  const std::size_t before = run->client().packets().size();

  const Clock::time_point stoppedAt = Clock::now();
  run->program().signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(run->program().wait(seconds(20), status)) << "the stop did not end the wait";
  const double took = secondsSince(stoppedAt);
  std::printf("stopped %.2f s after SIGTERM\n", took);
  EXPECT_LT(took, 2.0 * kBuildSlowdown * pellucor_test::emulationSlowdown())
      << "a second for the wait, the rest for the teardown";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(run->client().packets().size(), before);
  EXPECT_EQ(count(run->applicationLog(), "Kill signal recieved"), 1u);
  EXPECT_NE(run->programOutput().find("stopping overlay stream id 5"), std::string::npos);

  const cv::Mat shown = cv::imread(run->snapshotPath(5));
  const cv::Rect all(0, 0, shown.cols, shown.rows);
  EXPECT_EQ(colourPixels(shown, all, kBlue), 0);
  EXPECT_EQ(colourPixels(shown, all, kGreen), 0);
}

INSTANTIATE_TEST_SUITE_P(Pipe, StopWhileWaiting,
                         ::testing::Values(PipeState::missing, PipeState::withoutWriter,
                                           PipeState::stalledWriter),
                         [](const ::testing::TestParamInfo<PipeState>& info) {
                           switch (info.param) {
                             case PipeState::missing:
                               return std::string("Missing");
                             case PipeState::withoutWriter:
                               return std::string("WithoutWriter");
                             case PipeState::stalledWriter:
                               return std::string("StalledWriter");
                           }
                           return std::string();
                         });

}  // namespace
