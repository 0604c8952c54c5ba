// The screening program end to end: the real process on the simulated camera, its packets
// read from its WebSocket port, its HTTP port, its log, its exit status and the overlay as
// the simulated driver shows it.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

#include "screening_run.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool isFull(const json& p) { return p["face_detected"] == true && p["eyeduct_visible"] == true; }

cv::Rect2d boxOf(const json& box) {
  const double l = box["top_left"]["x"], t = box["top_left"]["y"];
  const double r = box["bottom_right"]["x"], b = box["bottom_right"]["y"];
  return cv::Rect2d(cv::Point2d(l, t), cv::Point2d(r, b));
}

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

std::string routeQueryOutput() {
  FILE* pipe = popen("ip route get 8.8.8.8 | awk '{print $7}'", "r");
  std::string out;
  char buffer[128];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pixels of one saturated overlay colour in `region` of a snapshot (BGR): the colour
// table's blue, green and red come out of the video range as about 240 in their own channel
// and 15 in the others, which photographs hardly ever show.
int colourPixels(const cv::Mat& picture, cv::Rect region, int channel) {
  region &= cv::Rect(0, 0, picture.cols, picture.rows);
  int n = 0;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) {
      const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
      bool saturated = p[channel] > 200;
      for (int other = 0; other < 3; ++other)
        if (other != channel && p[other] > 50) saturated = false;
      if (saturated) ++n;
    }
  return n;
}
const int kBlue = 0, kGreen = 1, kRed = 2;

double fahrenheit(double celsius) { return celsius * 1.8 + 32; }

std::unique_ptr<ScreeningRun> startRun(ScreeningRun::Options options) {
  auto run = std::make_unique<ScreeningRun>(std::move(options));
  std::string failure;
  if (!run->start(&failure)) {
    ADD_FAILURE() << "the program did not come up:\n" << failure;
    return nullptr;
  }
  return run;
}

void expectCleanStop(ScreeningRun& run) {
  int status = 0;
  ASSERT_TRUE(run.stop(seconds(20), status)) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(count(run.applicationLog(), "Kill signal recieved"), 1u);
}

TEST(ScreeningEndToEnd, NoPersonGivesNoFacePacketsOnly) {
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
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
  EXPECT_EQ(json::parse(reply->body)["websocket_port"], std::to_string(run->websocketPort()));

  expectCleanStop(*run);
  EXPECT_EQ(count(run->programOutput(), "Bypassing sleep command"), 1u);
  const std::string log = run->applicationLog();
  EXPECT_NE(log.find("Starting application"), std::string::npos);
  EXPECT_NE(log.find("Initializing application with following config params: {"),
            std::string::npos);
}

struct TemperatureCase {
  const char* name;
  friend void PrintTo(const TemperatureCase& c, std::ostream* out) { *out << c.name; }
  std::map<std::string, std::string> settings;
  double eyeCorner;  // Celsius
  int canvas;
  bool corridor;
};

class MeasuredFace : public ::testing::TestWithParam<TemperatureCase> {};

// A person held in front of the camera: every full packet reads the eye-corner temperature,
// the running average and median converge to it, and the face box covers the face on the
// display canvas that `stream_number` selects.
TEST_P(MeasuredFace, ReadsTheEyeCornerAndBoxesTheFace) {
  const TemperatureCase& c = GetParam();
  ScreeningRun::Options options;
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  person.eyeCornerTemperature = c.eyeCorner;
  options.scene = sceneOf({pictureItem(person)});
  options.settings = c.settings;
  options.corridor = c.corridor;
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(30, seconds(60)));

  const bool inF = c.settings.count("temperature_unit") == 0 || c.settings.at("temperature_unit") == "F";
  const double offset = c.settings.count("offset_temperature") ? std::stod(c.settings.at("offset_temperature")) : 0.0;
  const double expected = (inF ? fahrenheit(c.eyeCorner) : c.eyeCorner) + offset;
  const double tolerance = inF ? 0.3 * 1.8 : 0.3;

  const cv::Rect2d truth = run->onCanvas(run->truthOnCanvas0(0).at(0).box, c.canvas);
  int full = 0;
  json last;
  for (const auto& packet : run->packets()) {
    const json& p = packet.body;
    if (!isFull(p)) continue;
    ++full;
    last = p;
    EXPECT_EQ(p["temp_unit"], inF ? "F" : "C");
    EXPECT_NEAR(p["temperature_measured"].get<double>(), expected, tolerance);
    const cv::Rect2d face = boxOf(p["face_bounding_box"]);
    EXPECT_GT(overlap(face, truth), 0.6) << "face " << face << " truth " << truth;
    const cv::Rect2d eyeDuct = boxOf(p["eyeduct_bounding_box"]);
    EXPECT_EQ((eyeDuct & face).area(), eyeDuct.area()) << "eye duct " << eyeDuct;
    EXPECT_EQ(p["mask_label"], "no_mask");
    EXPECT_EQ(p["eyeglasses_label"], "no_glasses");
    EXPECT_FALSE(p["face_chip_aligned"].get<std::string>().empty());
  }
  EXPECT_GE(full, 25);
  EXPECT_NEAR(last["average_temperature_measured"].get<double>(), expected, tolerance);
  EXPECT_NEAR(last["median_temperature_measured"].get<double>(), expected, tolerance);

  // The overlay on the display canvas: blue face box and green eye-duct box where the face
  // is, the temperature line and "No Mask" in red on the second line.
  const int stream = c.canvas == 0 ? 0 : (c.canvas == 1 ? 2 : 5);
  const cv::Mat snapshot = cv::imread(run->snapshotPath(stream));
  ASSERT_FALSE(snapshot.empty());
  const cv::Rect2d face = boxOf(last["face_bounding_box"]);
  const cv::Rect2d eyeDuct = boxOf(last["eyeduct_bounding_box"]);
  const cv::Rect faceArea(cv::Point(int(face.x) - 6, int(face.y) - 6),
                          cv::Point(int(face.br().x) + 6, int(face.br().y) + 6));
  EXPECT_GT(colourPixels(snapshot, faceArea, kBlue), face.height) << "no blue face box";
  EXPECT_GT(colourPixels(snapshot, faceArea, kGreen), eyeDuct.height) << "no green eye-duct box";
  if (!c.corridor) {
    const cv::Rect secondLine = c.canvas == 1 ? cv::Rect(0, 35, 200, 35) : cv::Rect(0, 90, 500, 80);
    EXPECT_GT(colourPixels(snapshot, secondLine, kRed), 50) << "no red mask text";
  }

  expectCleanStop(*run);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MeasuredFace,
    ::testing::Values(
        TemperatureCase{"CelsiusOnCanvas2", {{"temperature_unit", "C"}}, 36.6, 2, false},
        TemperatureCase{"FahrenheitWithOffsetOnCanvas1",
                        {{"offset_temperature", "1.5"}, {"stream_number", "3"}}, 37.4, 1, false},
        TemperatureCase{"CelsiusOnCanvas0", {{"temperature_unit", "C"}, {"stream_number", "1"}}, 38.2, 0, false},
        TemperatureCase{"CorridorOnCanvas2", {{"temperature_unit", "C"}}, 36.9, 2, true}),
    [](const ::testing::TestParamInfo<TemperatureCase>& info) { return info.param.name; });


// The default scene's three people, each at their last and nearest step, with empty frames
// between them: once the vote over 10 labels has settled, mask and glasses are right.
TEST(ScreeningEndToEnd, DefaultScenePeopleGetTheirMaskAndGlassesLabels) {
  std::ifstream in(std::string(PELLUCOR_SOURCE_DIR) + "/scenes/default/scene.json");
  json scene = json::parse(in);
  std::vector<json> items;
  const json& all = scene["items"];
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    // The nearest step is the last picture item before an empty one.
    if (all[i].contains("image") && !all[i + 1].contains("image")) {
      json item = all[i];
      item["image"] = std::string(PELLUCOR_SOURCE_DIR) + "/scenes/default/" +
                      item["image"].get<std::string>();
      item["duration"] = 3.0;
      items.push_back(emptyItem(1.0));
      items.push_back(item);
    }
  }
  ASSERT_EQ(items.size(), 6u);
  items.push_back(emptyItem(100));
  ScreeningRun::Options options;
  options.scene = sceneOf(items);
  options.scene["loop"] = false;
  auto run = startRun(options);
  ASSERT_TRUE(run);
  // The scene clock runs from before the start: wait until the last person has gone.
  ASSERT_TRUE(run->client().waitUntil(
      [&](const std::vector<std::string>&) {
        auto packets = run->packets();
        return !packets.empty() && packets.back().sceneTime > 12.5;
      },
      seconds(60)));

  std::map<int, int> settled;
  for (const auto& packet : run->packets()) {
    // Well inside a person's item, more than a second and a half after it began: at least
    // 10 labels have been voted.
    const int item = run->itemAt(packet.sceneTime);
    if (item % 2 == 0 || run->itemAt(packet.sceneTime - 1.5) != item) continue;
    const platform::FaceTruth truth = run->truthOnCanvas0(item).at(0);
    const json& p = packet.body;
    ASSERT_EQ(p["face_detected"], true) << "item " << item << ": " << p.dump();
    EXPECT_EQ(p["mask_label"], truth.mask ? "mask" : "no_mask") << "item " << item;
    EXPECT_EQ(p["eyeglasses_label"], truth.glasses ? "glasses" : "no_glasses") << "item " << item;
    ++settled[item];
  }
  for (int item : {1, 3, 5}) EXPECT_GE(settled[item], 5) << "item " << item;
  expectCleanStop(*run);
}

struct LivenessCase {
  const char* name;
  double skin;
  double eyeCorner;
  bool alive;
  friend void PrintTo(const LivenessCase& c, std::ostream* out) { *out << c.name; }
};

class Liveness : public ::testing::TestWithParam<LivenessCase> {};

// With `liveness_check` on, a face at skin temperature is measured; a printed face at room
// temperature is reported with "liveness_check_passed" false and its chip is never handed to
// the HTTP server.
TEST_P(Liveness, FaceTemperatureDecidesWhetherTheFaceIsMeasured) {
  const LivenessCase& c = GetParam();
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  person.skinTemperature = c.skin;
  person.eyeCornerTemperature = c.eyeCorner;
  person.skinScale = 1.3;
  ScreeningRun::Options options;
  options.scene = sceneOf({pictureItem(person)});
  options.settings = {{"liveness_check", "true"}, {"temperature_unit", "C"}};
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(20, seconds(60)));

  int faces = 0;
  for (const auto& packet : run->packets()) {
    const json& p = packet.body;
    if (p["face_detected"] != true) continue;
    ++faces;
    EXPECT_EQ(p.size(), 14u) << p.dump();
    EXPECT_EQ(p["liveness_check_passed"], c.alive);
    EXPECT_EQ(p["eyeduct_visible"], c.alive);
    if (c.alive) {
      EXPECT_NEAR(p["temperature_measured"].get<double>(), c.eyeCorner, 0.3);
    }
  }
  EXPECT_GE(faces, 15);

  httplib::Client http("127.0.0.1", run->httpPort());
  const auto reply = http.Get("/fr-template-lite");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const json body = json::parse(reply->body);
  if (c.alive) {
    EXPECT_EQ(body["feature_vector"].size(), 128u) << reply->body;
  } else {
    EXPECT_EQ(body["error"], "No face in last 5 frames") << reply->body;
  }
  expectCleanStop(*run);
}

INSTANTIATE_TEST_SUITE_P(Check, Liveness,
                         ::testing::Values(LivenessCase{"SkinPasses", 33.5, 36.6, true},
                                           LivenessCase{"PrintedFaceFails", 22.0, 22.0, false}),
                         [](const ::testing::TestParamInfo<LivenessCase>& info) {
                           return info.param.name;
                         });

// A stop while the loop waits for a thermal frame takes effect once that frame has come and
// its iteration has ended: one more packet, the overlay cleared and shown, the servers'
// threads joined, status 0.
TEST(ScreeningEndToEnd, StopWhileWaitingForAThermalFrameEndsAfterThatFrame) {
  PlacedPicture person;
  person.file = "cc0face_001.jpg";
  ScreeningRun::Options options;
  options.scene = sceneOf({pictureItem(person)});
  options.thermalArgs = {"--frames", "10"};
  options.snapshotInterval = 0;
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(5, seconds(60)));
  for (int i = 0; i < 100 && run->thermalRunning(); ++i) std::this_thread::sleep_for(milliseconds(100));
  ASSERT_FALSE(run->thermalRunning());
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t before = run->client().packets().size();
  ASSERT_TRUE(isFull(json::parse(run->client().packets().back())));
  cv::Mat shown = cv::imread(run->snapshotPath(5));
  ASSERT_GT(colourPixels(shown, cv::Rect(0, 0, shown.cols, shown.rows), kBlue), 100);

  run->program().signal(SIGTERM);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(run->program().running()) << "ended before its thermal frame came";
  EXPECT_EQ(run->client().packets().size(), before);

  run->startThermal({"--frames", "1"});
  int status = 0;
  ASSERT_TRUE(run->program().wait(seconds(20), status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(run->client().packets().size(), before + 1);
  EXPECT_EQ(count(run->applicationLog(), "Kill signal recieved"), 1u);
  EXPECT_NE(run->programOutput().find("stopping overlay stream id 5"), std::string::npos);
  EXPECT_TRUE(run->client().waitUntil([&](const std::vector<std::string>&) {
    return run->client().closedByServer();
  }, seconds(5))) << "the telemetry server did not close its connections";

  // The last picture shown carries no drawing.
  shown = cv::imread(run->snapshotPath(5));
  const cv::Rect all(0, 0, shown.cols, shown.rows);
  EXPECT_EQ(colourPixels(shown, all, kBlue), 0);
  EXPECT_EQ(colourPixels(shown, all, kGreen), 0);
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
  if (c.message != "stof") {  // the store throws that one without logging it
    EXPECT_NE(run.applicationLog().find(c.message), std::string::npos);
  }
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
        BadSetting{"Offset", "offset_temperature", "abc", "stof"},
        BadSetting{"FrameCountZero", "frame_count", "0", "frame_count must be at least 1"},
        BadSetting{"FrameCountNegative", "frame_count", "-3", "frame_count must be at least 1"}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return info.param.name; });

}  // namespace
