/*
 * Checks that scene descriptions and their playback work together. Scene::parse or Scene::load
 * turns JSON into timed items carrying face truth, and itemAt maps a time onto one item, looping
 * over the total duration. facesOnCanvas0 carries those faces through the item's placement and,
 * when asked, through the turned view. ScenePlayer renders the 1920 x 1080 view from images or
 * videos, and synthesizeThermalFrame builds a 160-wide thermal frame from the player's faces.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "scene.h"
#include "scene_player.h"
#include "test_dir.h"
#include "thermal_frame.h"

namespace {

// parse gets this directory, so the relative "grace_hopper.jpg" resolves to kImages +
// "/grace_hopper.jpg", as checked below.
const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images";

// grace_hopper.jpg is 512 x 600; her eyes as the labelled manifest gives them.
const char kScene[] = R"({
  "background": [10, 20, 30],
  "background_temperature": 21.5,
  "noise": 0.0,
  "items": [
    {"duration": 1.5},
    {"image": "grace_hopper.jpg", "duration": 2.0,
     "placement": {"x": 400, "y": 100, "width": 512, "height": 600},
     "faces": [{"box": [169.1, 123, 352.2, 327.7],
                "landmarks5": [[222.1, 190.7], [305.4, 186], [265.4, 236.6]],
                "skin_temperature": 34.5, "eye_corner_temperature": 37.0,
                "mask": false, "glasses": true}]}
  ]
})";

TEST(Scene, TimelineLoopsOverItsItems) {
  const platform::Scene scene = platform::Scene::parse(kScene, kImages);
  ASSERT_EQ(scene.items().size(), 2u);
  // The empty first item lasts 1.5 s and the picture 2.0 s, giving a 3.5 s timeline.
  EXPECT_DOUBLE_EQ(scene.totalDuration(), 3.5);
  double t = 0;
  EXPECT_EQ(scene.itemAt(0.2, &t), 0);
  // 1.6 s is past the first item's 1.5 s, so item 1 is chosen with local time 1.6 - 1.5 = 0.1.
  EXPECT_EQ(scene.itemAt(1.6, &t), 1);
  EXPECT_NEAR(t, 0.1, 1e-9);
  // 5.1 s wraps to 5.1 - 3.5 = 1.6 and lands in item 1 again.
  EXPECT_EQ(scene.itemAt(3.5 + 1.6, &t), 1) << "loops";
  EXPECT_EQ(scene.items()[1].path, kImages + "/grace_hopper.jpg");
  const platform::FaceTruth& face = scene.items()[1].faces[0];
  EXPECT_TRUE(face.glasses);
  EXPECT_FALSE(face.mask);
  // Inner corners default to a quarter of the way between the eyes.
  EXPECT_NEAR(face.innerCorners[0].x, 222.1 + 0.25 * (305.4 - 222.1), 1e-9);
  // The eyes are 305.4 - 222.1 = 83.3 apart, so the inner corners sit near x 242.9 and 284.6.
  EXPECT_NEAR(face.innerCorners[1].x, 305.4 - 0.25 * (305.4 - 222.1), 1e-9);
}

TEST(Scene, FacesLandOnCanvas0ThroughPlacementAndTurn) {
  const platform::Scene scene = platform::Scene::parse(kScene, kImages);
  const cv::Size picture(512, 600);
  auto faces = scene.facesOnCanvas0(1, picture, false);
  ASSERT_EQ(faces.size(), 1u);
  // The placement is 512 x 600, the picture's own size, so unturned points only shift by its
  // offset (400, 100).
  EXPECT_NEAR(faces[0].eyes[0].x, 400 + 222.1, 1e-9);
  EXPECT_NEAR(faces[0].eyes[0].y, 100 + 190.7, 1e-9);
  faces = scene.facesOnCanvas0(1, picture, true);
  // The turned view keeps the placement's offset from its centre: (400 - 420, 100 + 420);
  // view (u, v) reaches canvas 0 at (v, 1080 - u).
  EXPECT_NEAR(faces[0].eyes[0].x, 520 + 190.7, 1e-9);
  // Worked: the eye sits in the turned view at u = -20 + 222.1 = 202.1 and v = 520 + 190.7 =
  // 710.7, so on canvas 0 it reaches (710.7, 1080 - 202.1 = 877.9).
  EXPECT_NEAR(faces[0].eyes[0].y, 1080 - (-20 + 222.1), 1e-9);
  EXPECT_LE(faces[0].box.y, faces[0].eyes[0].y);
  // Item 0 has no faces, so the list is empty even with an empty picture size.
  EXPECT_TRUE(scene.facesOnCanvas0(0, cv::Size(), false).empty());
}

TEST(Scene, RefusesBrokenFiles) {
  // The texts range from something that is not JSON, through items that are not an array and an
  // image without a duration, to faces with a three-number box or with a box but no landmarks;
  // each must make parse throw runtime_error.
  const char* broken[] = {
      "not json",
      R"({"items": {}})",
      R"({"items": [{"image": "a.jpg"}]})",
      R"({"items": [{"duration": 1, "faces": [{"box": [1,2,3,4], "eyes": [[1,2],[3,4]]}]}]})",
      R"({"items": [{"image": "a.jpg", "duration": 1, "faces": [{"box": [1,2,3]}]}]})",
      R"({"items": [{"image": "a.jpg", "duration": 1, "faces": [{"box": [1,2,3,4]}]}]})",
  };
  for (const char* text : broken) EXPECT_THROW(platform::Scene::parse(text, "."), std::runtime_error) << text;
  EXPECT_THROW(platform::Scene::load("/nonexistent/scene.json"), std::runtime_error);
  TestDir dir;
  std::ofstream(dir.file("s.json")) << R"({"items": [{"image": "missing.jpg", "duration": 1}]})";
  const platform::Scene scene = platform::Scene::load(dir.file("s.json"));
  // The file loads even though its image is missing; only building the player throws, so image
  // files are opened there.
  EXPECT_THROW(platform::ScenePlayer player(scene), std::runtime_error);
}

TEST(ScenePlayer, RendersTheViewAndTheThermalTruth) {
  TestDir dir;
  const std::string path = dir.file("scene.json");
  std::string text = kScene;
  // 16 is the length of "grace_hopper.jpg"; the name becomes an absolute path because the scene
  // file is written to the test directory, not to kImages.
  text.replace(text.find("grace_hopper.jpg"), 16, kImages + "/grace_hopper.jpg");
  std::ofstream(path) << text;
  platform::ScenePlayer player(platform::Scene::load(path));

  cv::Mat empty = player.renderView(0.5, false);
  EXPECT_EQ(empty.size(), cv::Size(1920, 1080));
  // At 0.5 s the empty first item shows only the scene's background (10, 20, 30).
  EXPECT_EQ(empty.at<cv::Vec3b>(500, 500), cv::Vec3b(10, 20, 30));
  const cv::Mat view = player.renderView(2.0, false);
  const cv::Mat source = cv::imread(kImages + "/grace_hopper.jpg");
  // Picture pixel (row 300, column 256) lands at (100 + 300, 400 + 256) in the view; a tolerance
  // of 12 allows small differences in the rendered value.
  const cv::Vec3b a = view.at<cv::Vec3b>(100 + 300, 400 + 256);
  const cv::Vec3b b = source.at<cv::Vec3b>(300, 256);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 12);
  // The turned view swaps its sides to 1080 wide and 1920 tall.
  EXPECT_EQ(player.renderView(2.0, true).size(), cv::Size(1080, 1920));

  platform::CameraConfig camera;
  std::mt19937 random(1);
  const auto faces = player.facesAt(2.0, false);
  // The generator is seeded with 1, so the noise in this frame is the same on every run.
  const platform::ThermalFrame frame = platform::synthesizeThermalFrame(faces, 21.5, 0.05, camera, random);
  const cv::Point2d corner = platform::canvas0ToThermal(faces[0].innerCorners[0], camera);
  const int x = static_cast<int>(corner.x);
  const int y = static_cast<int>(corner.y);
  // The frame is row-major with 160 values per row; the inner corner holds exactly
  // thermalValue(37.0), which is 31015.
  EXPECT_EQ(frame[static_cast<size_t>(y * 160 + x)], platform::thermalValue(37.0));
  EXPECT_EQ(frame[static_cast<size_t>(y * 160 + x)], 31015);
  // A point 90 across and 150 down from the face box's top-left reads within 30 of the skin
  // temperature 34.5.
  const cv::Point2d nose = platform::canvas0ToThermal(faces[0].box.tl() + cv::Point2d(90, 150), camera);
  EXPECT_NEAR(frame[static_cast<size_t>(static_cast<int>(nose.y) * 160 + static_cast<int>(nose.x))],
              platform::thermalValue(34.5), 30);
  EXPECT_NEAR(frame[0], platform::thermalValue(21.5), 30);
  uint16_t hottest = 0;
  for (uint16_t v : frame) hottest = std::max(hottest, v);
  // The hottest value equals the eye-corner value, so neither noise nor skin exceeds it.
  EXPECT_EQ(hottest, 31015) << "noise never passes the eye-corner truth";
}

}  // namespace

namespace {

TEST(ScenePlayer, PlaysVideosAtTheirFrameRate) {
  TestDir dir;
  const std::string video = dir.file("clip.avi");
  {
    // A 10 fps clip of ten frames whose blue channel rises by 25 per frame, from 0 to 225, so the
    // blue value tells which frame is shown.
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(64, 48));
    if (!writer.isOpened()) GTEST_SKIP() << "no video writer in this OpenCV";
    for (int i = 0; i < 10; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 25, 0, 0)));
  }
  const platform::Scene scene = platform::Scene::parse(
      R"({"items": [{"video": "clip.avi", "duration": 5,
                     "placement": {"x": 0, "y": 0, "width": 64, "height": 48}}]})",
      dir.path());
  platform::ScenePlayer player(scene);
  EXPECT_EQ(player.pictureSize(0), cv::Size(64, 48));
  int item = -1;
  long first = 0;
  long later = 0;
  // 0.05 s and 0.55 s are five frames apart at 10 fps, so the frame values reported must differ.
  ASSERT_TRUE(player.frameAt(0.05, &item, &first));
  ASSERT_TRUE(player.frameAt(0.55, &item, &later));
  EXPECT_NE(first, later) << "a new frame every tenth of a second";
  const double early = player.renderView(0.05, false).at<cv::Vec3b>(20, 20)[0];
  const double mid = player.renderView(0.55, false).at<cv::Vec3b>(20, 20)[0];
  // Going back from 0.55 s to 0.15 s makes the player seek backwards, to frame 1 with blue 25.
  const double again = player.renderView(0.15, false).at<cv::Vec3b>(20, 20)[0];  // rewinds
  EXPECT_NEAR(early, 0, 12);
  EXPECT_NEAR(mid, 125, 12);
  EXPECT_NEAR(again, 25, 12);
  // The clip holds 1 s of frames while the item lasts 5 s, so 1.25 s loops to frame 2, blue 50.
  EXPECT_NEAR(player.renderView(1.25, false).at<cv::Vec3b>(20, 20)[0], 50, 12) << "loops";
}

}  // namespace
