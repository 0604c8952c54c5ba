// Frames that fail to grab are skipped with a warning and no packet; the loop goes on. The
// simulated driver runs inside this process so the test can make its requests fail.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "iav_driver.h"
#include "in_process_camera.h"
#include "person_scene.h"
#include "telemetry_client.h"
#include "yvekController.h"

namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(GrabFailure, SkipsTheFrameWithAWarningAndGoesOn) {
  InProcessCamera camera(personScene(1000), {{"temperature_unit", "C"}}, 30);
  std::atomic<bool> run(true);
  auto controller = std::make_unique<YVEKController>(run);
  TelemetryClient client;
  ASSERT_TRUE(client.connect(static_cast<unsigned short>(camera.websocketPort()), std::chrono::seconds(10)));
  std::thread loop([&] { controller->runEventLoop(); });

  ASSERT_TRUE(client.waitForCount(3, std::chrono::seconds(30)));
  // An interrupted request is answered with nothing and logged by the grabber; a failed
  // one the same way, after the driver wrapper's own console line.
  // Counted before the failures are armed, so that every failed request comes after them.
  // The loop grabs, analyses and sends one frame at a time: of the next five packets, at most
  // one belongs to a request already counted, so at least four more requests succeeded.
  CaptureStderr();
  const std::size_t before = client.packets().size();
  const int requests = camera.driver().requestCount(IAV_IOC_QUERY_DESC);
  camera.driver().failRequest(IAV_IOC_QUERY_DESC, EINTR, 3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (camera.driver().requestCount(IAV_IOC_QUERY_DESC) < requests + 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  camera.driver().failRequest(IAV_IOC_QUERY_DESC, EIO, 2);
  ASSERT_TRUE(client.waitForCount(before + 5, std::chrono::seconds(30)));
  EXPECT_GE(camera.driver().requestCount(IAV_IOC_QUERY_DESC), requests + 5 + 4);

  run.store(false);
  loop.join();
  controller.reset();
  const std::string console = GetCapturedStderr();

  const std::string log = camera.applicationLog();
  EXPECT_EQ(count(log, "[warning] Unable to grab visible light frame"), 5u);
  EXPECT_EQ(count(log, "[error] Unable to get buffer descriptor"), 5u);
  EXPECT_EQ(count(log, "Kill signal recieved"), 1u);
  // Only the failed requests reach the console.
  EXPECT_EQ(count(console, std::string("IAV_IOC_QUERY_DESC: ") + std::strerror(EIO) + "\n"), 2u) << console;
  EXPECT_EQ(count(console, "IAV_IOC_QUERY_DESC"), 2u) << console;
  // Every frame that was not skipped sent one packet, and the loop went on measuring.
  const json last = json::parse(client.packets().back());
  EXPECT_EQ(last["eyeduct_visible"], true);
  EXPECT_NEAR(last["temperature_measured"].get<double>(), 36.6, 0.3);
}

}  // namespace
