// The screening program end to end: the real process on the simulated camera, its packets
// read from its WebSocket port, its HTTP port, its log, its exit status and the overlay as
// the simulated driver shows it. Start, stop and faults here; measurements and thermal
// outages beside it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

#include "end_to_end_checks.h"

namespace {

using namespace end_to_end;

TEST(ScreeningEndToEnd, NoPersonGivesNoFacePacketsOnly) {
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
  // A stored port above 16 bits is served on its low 16 bits; texts another writer or an
  // older release left are read by their leading number.
  const std::string storedPort = std::to_string(65536 + freePort());
  options.settings = {{"websocket_port", storedPort},
                      {"frame_count", "12.5"},
                      {"smallest_face_height", " 40abc"},
                      {"display_text_color", "03"}};
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(8, seconds(30)));

  const std::string cameraId = routeQueryOutput();
  for (const auto& packet : run->packets()) {
    const json& p = packet.body;
    EXPECT_EQ(p.size(), 10u) << p.dump();
    EXPECT_EQ(p["face_detected"], false);
    EXPECT_EQ(p["eyeduct_visible"], false);
    EXPECT_EQ(p["temp_unit"], "F");
    EXPECT_EQ(p["camera_id"], cameraId);
    EXPECT_EQ(p["temperature_measured"], 0.0);
  }

  // The configuration server runs beside the loop, on its own port.
  httplib::Client http("127.0.0.1", run->httpPort());
  const auto reply = http.Get("/config");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body)["websocket_port"], storedPort);

  expectCleanStop(*run);
  EXPECT_EQ(count(run->programOutput(), "Bypassing sleep command"), 1u);
  const std::string log = run->applicationLog();
  EXPECT_NE(log.find("Starting application"), std::string::npos);
  EXPECT_NE(log.find("Initializing application with following config params: {"), std::string::npos);
}

// The thermal writer misbehaves in turn (stalls, short frames, opening and closing without a
// frame) and is restarted between the phases; the loop goes on through all of it.
TEST(ScreeningEndToEnd, ThermalWriterFaultsNeitherStopNorCrashTheLoop) {
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  ScreeningRun::Options options;
  options.scene = sceneOf({pictureItem(person)});
  options.settings = {{"temperature_unit", "C"}};
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(5, seconds(60)));

  const std::vector<std::vector<std::string>> phases = {
      {"--fault", "stall", "--fault-every", "3", "--stall-seconds", "0.5"},
      {"--fault", "short", "--fault-every", "2", "--short-bytes", "1000"},
      {"--fault", "reopen", "--fault-every", "2", "--stall-seconds", "0.2"},
      {}};
  for (const auto& phase : phases) {
    run->stopThermal();
    const std::size_t before = run->client().packets().size();
    run->startThermal(phase);
    EXPECT_TRUE(run->waitForPackets(before + 8, seconds(30)))
        << "no packets with " << (phase.empty() ? "a restarted writer" : phase[1]);
    EXPECT_TRUE(run->program().running());
  }
  // Frames are whole again: the measurement is right.
  const std::size_t now = run->client().packets().size();
  ASSERT_TRUE(run->waitForPackets(now + 3, seconds(30)));
  const json last = json::parse(run->client().packets().back());
  ASSERT_TRUE(isFull(last));
  EXPECT_NEAR(last["temperature_measured"].get<double>(), 36.6, 0.3);
  // Every other frame of the short phase was short, four or more of them, and that is one
  // outage in the log, not one a frame. How many the reader sees depends on its pace: a writer
  // that opens again before the reader has seen it close adds to the same short frame (a slow
  // reader may see none), and stopping a writer between phases can cut one more frame short.
  EXPECT_LE(count(run->applicationLog(), "of 38400 bytes and was discarded"), 2u) << run->applicationLog();
  expectCleanStop(*run);
}

// A stop that arrives while the controller is being built ends the loop before its first
// frame; no thermal source runs, so there would be no frame to measure anyway.
TEST(ScreeningEndToEnd, StopDuringStartUpEndsBeforeTheFirstFrame) {
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
  options.startThermal = false;
  options.connect = false;
  ScreeningRun run(options);
  ASSERT_TRUE(run.start(nullptr));
  // The handler is in place before the controller logs its first line; a signal sent before
  // that would end the program the default way, so wait for the line however slow the machine.
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (run.applicationLog().find("Starting application") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(run.applicationLog().find("Starting application"), std::string::npos);
  run.program().signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(run.program().wait(seconds(30), status)) << "the loop began a frame";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(count(run.applicationLog(), "Kill signal recieved"), 1u);
  EXPECT_NE(run.programOutput().find("stopping overlay stream id 5"), std::string::npos);
}

// A face beside the thermal window has no eye duct to measure: face packets without one,
// nothing measured, and only the face box, in red.
TEST(ScreeningEndToEnd, FaceOutsideTheThermalWindowIsBoxedInRedWithoutMeasurement) {
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  person.faceHeight = 330;
  person.faceCentre = cv::Point2d(190, 540);  // the thermal window starts at x 320
  ScreeningRun::Options options;
  options.scene = sceneOf({pictureItem(person)});
  options.settings = {{"stream_number", "3"}};  // canvas 1 shows the whole picture
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(10, seconds(60)));

  int faces = 0;
  for (const auto& packet : run->packets()) {
    const json& p = packet.body;
    if (p["face_detected"] != true) continue;
    ++faces;
    EXPECT_EQ(p.size(), 13u) << p.dump();
    EXPECT_EQ(p["eyeduct_visible"], false);
    EXPECT_EQ(p["temperature_measured"], 0.0);
    EXPECT_EQ(p["average_temperature_measured"], 0.0);
    EXPECT_EQ(boxOf(p["eyeduct_bounding_box"]).area(), 0.0);
    EXPECT_GT(overlap(boxOf(p["face_bounding_box"]), run->onCanvas(run->truthOnCanvas0(0).at(0).box, 1)),
              0.6);
  }
  EXPECT_GE(faces, 8);

  const cv::Mat shown = cv::imread(run->snapshotPath(2));
  ASSERT_FALSE(shown.empty());
  const cv::Rect all(0, 0, shown.cols, shown.rows);
  EXPECT_GT(colourPixels(shown, all, kRed), 100) << "no red face box";
  EXPECT_EQ(colourPixels(shown, all, kBlue), 0);
  EXPECT_EQ(colourPixels(shown, all, kGreen), 0);
  expectCleanStop(*run);
}

struct BadSetting {
  const char* name;
  std::string key;
  std::string value;
  std::string message;
  friend void PrintTo(const BadSetting& c, std::ostream* out) { *out << c.name; }
};

class BadStoredSetting : public ::testing::TestWithParam<BadSetting> {};

// A stored setting that cannot be used stops the start with its message; nothing listens.
TEST_P(BadStoredSetting, StopsTheStartWithItsMessage) {
  const BadSetting& c = GetParam();
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
  options.settings = {{c.key, c.value}};
  options.connect = false;
  ScreeningRun run(options);
  std::string failure;
  run.start(&failure);
  int status = 0;
  ASSERT_TRUE(run.program().wait(seconds(30), status));
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(run.programErrors().find(c.message), std::string::npos) << run.programErrors();
  EXPECT_NE(run.applicationLog().find(c.message), std::string::npos);
  EXPECT_TRUE(run.client().packets().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadStoredSetting,
    ::testing::Values(
        BadSetting{"DrawMask", "draw_mask", "yes", "Unsupported draw_mask configuration option: yes"},
        BadSetting{"TemperatureUnit", "temperature_unit", "K",
                   "Unsupported temperature_unit configuration option: K"},
        BadSetting{"TextColour", "display_text_color", "9",
                   "display_text_color must be between 1 and 8 inclusive"},
        BadSetting{"Offset", "offset_temperature", "3e38",
                   "offset_temperature must be a finite number from -1e29 to 1e29"},
        BadSetting{"OffsetInfinite", "offset_temperature", "inf",
                   "offset_temperature must be a finite number from -1e29 to 1e29"},
        BadSetting{"FrameCountZero", "frame_count", "0", "frame_count must be at least 1"},
        BadSetting{"FrameCountNegative", "frame_count", "-3", "frame_count must be at least 1"}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return info.param.name; });

}  // namespace
