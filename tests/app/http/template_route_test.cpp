// "/fr-template-lite" with real face chips, alone and under concurrent load, and the
// corridor routes with the camera script and the device seam standing in for the camera.
#include <sys/reboot.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_calls.h"
#include "emulator.h"
#include "qz_sdk.h"
#include "server_fixture.h"

namespace {

using TemplateRouteTest = ServerTest;

const char* const kNoFace = "{\n    \"error\": \"No face in last 5 frames\"\n}";

std::shared_ptr<FaceChip> chipOf(const std::string& file) {
  Pellucor::SDK sdk;
  EXPECT_EQ(sdk.setImage(std::string(PELLUCOR_TESTDATA_DIR) + "/images/" + file), Pellucor::SUCCESS);
  Pellucor::FaceBoxAndLandmarks face{};
  bool found = false;
  sdk.detectLargestFace(face, found);
  EXPECT_TRUE(found) << file;
  auto chip = std::make_shared<FaceChip>();
  EXPECT_EQ(sdk.extractAlignedFace(face, chip->data(), 0, 0, 0, 0, 1.0f), Pellucor::SUCCESS);
  return chip;
}

TEST_F(TemplateRouteTest, FreshChipGivesItsTemplateAndAStaleOneTheNoFaceError) {
  seedStore();
  startServer();
  EXPECT_EQ(get("/fr-template-lite").body, kNoFace);

  auto chip = chipOf("grace_hopper.jpg");
  dataStore.updateData(chip);
  for (int tick = 0; tick < 5; ++tick) dataStore.tick();
  const CurlReply reply = get("/fr-template-lite");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json");
  const auto json = nlohmann::json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"feature_vector", "model_name", "model_options", "sdk_version"}));
  EXPECT_EQ(json["model_name"], "lite");
  EXPECT_EQ(json["model_options"], "none");
  EXPECT_EQ(json["sdk_version"], Pellucor::SDK::getVersion());
  ASSERT_EQ(json["feature_vector"].size(), 128u);
  double sum = 0.0;
  for (const auto& v : json["feature_vector"]) sum += v.get<double>() * v.get<double>();
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-4);

  // The reply is exactly the SDK's own JSON form of the chip's template.
  Pellucor::SDK sdk;
  Pellucor::Faceprint expected;
  ASSERT_EQ(sdk.getFaceFeatureVector(chip->data(), expected), Pellucor::SUCCESS);
  EXPECT_EQ(reply.body, Pellucor::SDK::faceprintToJson(expected));

  dataStore.tick();
  const CurlReply stale = get("/fr-template-lite");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.contentType, "application/json");
  EXPECT_EQ(stale.body, kNoFace);
}

// A server whose recognizer refuses every chip.
class RefusingTemplateServer : public HttpServer {
 public:
  using HttpServer::HttpServer;
  ~RefusingTemplateServer() override { stopAndWait(); }

 protected:
  Pellucor::ErrorCode computeFaceprint(FaceChip&, Pellucor::Faceprint&) override {
    return Pellucor::OPERATION_FAILED;
  }
};

TEST_F(TemplateRouteTest, TemplateThatCannotBeComputedAnswers500WithAWarning) {
  seedStore();
  startServer([](DataStore& store) { return std::make_unique<RefusingTemplateServer>(store); });
  dataStore.updateData(std::make_shared<FaceChip>());
  const CurlReply reply = get("/fr-template-lite");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(reply.body, "{\n    \"error\": \"Unable to extract feature vector\"\n}");
  server.reset();
  EXPECT_NE(serverLog().find("[warning] Unable to extract feature vector"), std::string::npos) << serverLog();
}

TEST_F(TemplateRouteTest, FiftyConcurrentRequestsAllGetTheSameTemplate) {
  seedStore();
  startServer();
  auto chip = chipOf("grace_hopper.jpg");
  Pellucor::SDK sdk;
  Pellucor::Faceprint expected;
  ASSERT_EQ(sdk.getFaceFeatureVector(chip->data(), expected), Pellucor::SUCCESS);
  const std::string expectedJson = Pellucor::SDK::faceprintToJson(expected);
  dataStore.updateData(chip);

  // One curl process, 50 connections at once; the screening loop keeps ticking and handing
  // over the same chip meanwhile. Each connection closes after its reply: an idle keep-alive
  // connection holds a pool worker until the library's keep-alive timeout.
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      dataStore.tick();
      dataStore.updateData(chip);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto outDir = root / "parallel";
  std::filesystem::create_directories(outDir);
  const std::string command = "curl -s -Z --parallel-max 50 --parallel-immediate --max-time " +
                              std::to_string(60 * pellucor_test::emulationSlowdown()) +
                              " -H 'Connection: close' -o '" + outDir.string() +
                              "/#1.json' -w '%{http_code}\\n' 'http://127.0.0.1:" + std::to_string(port) +
                              "/fr-template-lite?request=[1-50]' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int ok = 0;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) ok += std::string(line) == "200\n";
  pclose(pipe);
  done = true;
  loop.join();

  EXPECT_EQ(ok, 50);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(readFile(outDir / (std::to_string(i) + ".json")), expectedJson) << "request " << i;
  }
}

// Records what the corridor worker asks of the camera; refuses the reboot like a machine
// without the privilege would.
class RecordingDevice : public platform::DeviceCalls {
 public:
  int open(const char*, int) override { return -1; }
  int ioctl(int, unsigned long, void*) override { return -1; }
  void* mmap(void*, size_t, int, int, int, off_t) override { return nullptr; }
  int munmap(void*, size_t) override { return -1; }
  int close(int) override { return -1; }
  void sync() override { ++syncs; }
  int reboot(int how) override {
    rebootHow = how;
    syncedBeforeReboot = syncs > syncsAtLastReboot;
    syncsAtLastReboot = syncs.load();
    ++reboots;
    errno = EPERM;
    return -1;
  }
  std::atomic<int> syncs{0};
  std::atomic<int> reboots{0};
  std::atomic<int> rebootHow{0};
  // Whether the data reached the disk since the reboot before (written before `reboots`).
  std::atomic<bool> syncedBeforeReboot{false};
  std::atomic<int> syncsAtLastReboot{0};
};

TEST_F(TemplateRouteTest, CorridorRoutesAnswerFirstThenRunTheScriptAndAskForAReboot) {
  seedStore();
  startServer();
  RecordingDevice device;
  platform::ScopedDevice seam(&device);

  for (const auto& [path, mode] :
       {std::pair<std::string, std::string>{"/corridor-enable", "1"}, {"/corridor-disable", "0"}}) {
    std::filesystem::remove(root / "set_iq.calls");
    const int rebootsBefore = device.reboots;
    const auto before = std::chrono::steady_clock::now();
    const CurlReply reply = get(path);
    const auto answered = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "Success, rebooting camera");
    EXPECT_EQ(reply.contentType, "text/plain");
    // Well within the worker's pause of 2 s. Under emulation the reply alone may take longer
    // than the pause; the order is still seen below (no reboot before the reply).
    if (!pellucor_test::underEmulation()) {
      EXPECT_LT(answered, std::chrono::milliseconds(1500)) << "the reply waited for the worker";
    }
    EXPECT_EQ(device.reboots, rebootsBefore) << "rebooted before the pause";

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (device.reboots == rebootsBefore && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
    EXPECT_EQ(device.reboots, rebootsBefore + 1) << path;
    EXPECT_EQ(device.rebootHow, RB_AUTOBOOT);
    EXPECT_TRUE(device.syncedBeforeReboot) << path;
    EXPECT_EQ(readFile(root / "set_iq.calls"), "corridor_mode " + mode + "\n");
  }
  // The store's corridor setting belongs to nobody here.
  EXPECT_NE(get("/config").body.find("\"corridor\": \"false\""), std::string::npos);
  const std::string log = serverLog();
  EXPECT_NE(log.find("Enabling corridor mode"), std::string::npos);
  EXPECT_NE(log.find("Disabling corridor mode"), std::string::npos);
}

}  // namespace
