// The screening program end to end on scenes with known truth: temperatures, face boxes on
// every canvas, corridor mode, the liveness check, the overlay, and the labels of the
// default scene's people.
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

#include "build_slowdown.h"
#include "emulator.h"
#include "end_to_end_checks.h"

namespace {

using namespace end_to_end;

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
  const double offset =
      c.settings.count("offset_temperature") ? std::stod(c.settings.at("offset_temperature")) : 0.0;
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
                        {{"offset_temperature", "1.5"}, {"stream_number", "3"}},
                        37.4,
                        1,
                        false},
        TemperatureCase{
            "CelsiusOnCanvas0", {{"temperature_unit", "C"}, {"stream_number", "1"}}, 38.2, 0, false},
        TemperatureCase{"CorridorOnCanvas2", {{"temperature_unit", "C"}}, 36.9, 2, true}),
    [](const ::testing::TestParamInfo<TemperatureCase>& info) { return info.param.name; });

// The default scene's three people, each at their last and nearest step, with empty frames
// between them: once the vote over 10 labels has settled, mask and glasses are right.
TEST(ScreeningEndToEnd, DefaultScenePeopleGetTheirMaskAndGlassesLabels) {
  std::ifstream in(std::string(PELLUCOR_SOURCE_DIR) + "/scenes/default/scene.json");
  json scene = json::parse(in);
  // The scene plays in real time; under emulation or in a sanitizer build the program sees
  // fewer frames a second, so the people stay as many times longer as it is slower.
  const double slower = pellucor_test::emulationSlowdown() * kBuildSlowdown;
  std::vector<json> items;
  const json& all = scene["items"];
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    // The nearest step is the last picture item before an empty one.
    if (all[i].contains("image") && !all[i + 1].contains("image")) {
      json item = all[i];
      // The scene names its pictures relative to itself; the tests find the labelled
      // images wherever the build was told they are.
      const std::string picture = item["image"].get<std::string>();
      item["image"] = labelledImagesDir() + picture.substr(picture.find_last_of('/'));
      // Long enough that a loaded machine still votes well over 10 frames per person.
      item["duration"] = 4.0 * slower;
      items.push_back(emptyItem(1.0 * slower));
      items.push_back(item);
    }
  }
  ASSERT_EQ(items.size(), 6u);
  ScreeningRun::Options options;
  options.scene = sceneOf(items);
  auto run = startRun(options);
  ASSERT_TRUE(run);
  // The scene runs on its own clock from before the program was up and loops: one whole
  // round after the first packet shows every person in full.
  ASSERT_TRUE(run->waitForPackets(1, seconds(60)));
  const double first = run->packets().front().sceneTime;
  ASSERT_TRUE(run->client().waitUntil(
      [&](const std::vector<std::string>&) {
        auto packets = run->packets();
        return packets.back().sceneTime > first + 15.5 * slower;
      },
      slowed(seconds(60))));

  std::map<int, int> settled;
  for (const auto& packet : run->packets()) {
    // Well inside a person's item, more than a second and a half after it began (in the
    // plain build): at least 10 labels have been voted.
    const int item = run->itemAt(packet.sceneTime);
    if (item % 2 == 0 || run->itemAt(packet.sceneTime - 1.5 * slower) != item) continue;
    if (packet.sceneTime - 1.5 * slower < first) continue;  // votes from before the first packet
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
  // The template is computed for the request: the client's usual 5 s, scaled for emulation.
  http.set_read_timeout(5 * pellucor_test::emulationSlowdown(), 0);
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
                         [](const ::testing::TestParamInfo<LivenessCase>& info) { return info.param.name; });

}  // namespace
