// The blink check: eye regions, mirroring and order of the two scores, agreement with the
// reference activations, real open and painted-over eyes, and refusals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "face_landmark/face_landmark.h"
#include "input_pixels.h"
#include "liveness/eye_regions.h"
#include "liveness/liveness.h"
#include "test_files.h"

namespace Pellucor {
namespace {

using Points = std::vector<cv::Point_<int>>;
// The test-data root as a std::string, so that paths can be joined with +.
const std::string kData = PELLUCOR_TESTDATA_DIR;

// 106 points with eye A as in the worked example and eye B mirrored across the chip.
Points examplePoints() {
  // Every point outside the two eye outlines sits at one spot, so only points 52 to 63 shape the
  // regions.
  Points p(106, cv::Point_<int>(56, 80));
  p[52] = {40, 50};
  p[53] = {45, 45};
  p[54] = {50, 44};
  p[55] = {60, 50};
  p[56] = {50, 55};
  p[57] = {45, 56};
  p[58] = {72, 50};
  p[59] = {67, 46};
  p[60] = {62, 47};
  p[61] = {52, 50};  // corners in the other order: the region still spans them
  p[62] = {62, 54};
  p[63] = {67, 55};
  return p;
}

TEST(EyeRegions, SpanTheOutlineCornersWithAMarginOfThree) {
  const Points p = examplePoints();
  // The expected rectangles come from the worked example. Eye B's corners are in the other order,
  // and it still yields a region.
  EXPECT_EQ(eyeRegion(p, kEyeAFirstPoint), cv::Rect(37, 41, 26, 17));
  EXPECT_EQ(eyeRegion(p, kEyeBFirstPoint), cv::Rect(55, 43, 14, 14));
}

TEST(EyeRegions, EyesAreResizedAndOnlyEyeBIsMirrored) {
  cv::Mat chip(112, 112, CV_8UC3);
  cv::randu(chip, 0, 256);
  cv::Mat eyeB, eyeA;
  // cutEyes returns eye B first and eye A second.
  ASSERT_TRUE(cutEyes(chip, examplePoints(), eyeB, eyeA));
  // cv::Size is width then height, so each eye is 34 wide and 26 high, the blink network's input.
  ASSERT_EQ(eyeA.size(), cv::Size(34, 26));
  ASSERT_EQ(eyeB.size(), cv::Size(34, 26));
  cv::Mat expectedA, expectedB;
  cv::resize(chip(cv::Rect(37, 41, 26, 17)), expectedA, cv::Size(34, 26), 0, 0, cv::INTER_LINEAR);
  cv::resize(chip(cv::Rect(55, 43, 14, 14)), expectedB, cv::Size(34, 26), 0, 0, cv::INTER_LINEAR);
  // Only eye B is mirrored left to right, so its expected copy is flipped after resizing like eye
  // A.
  cv::flip(expectedB, expectedB, 1);
  EXPECT_EQ(cv::norm(eyeA, expectedA, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(eyeB, expectedB, cv::NORM_INF), 0);

  cv::Mat untouched(2, 2, CV_8UC3, cv::Scalar::all(7));
  cv::Mat other = untouched;
  // With fewer than 106 landmarks the cut is refused, and the output keeps its 2 x 2 size.
  EXPECT_FALSE(cutEyes(chip, Points(105), other, eyeA));
  EXPECT_EQ(other.size(), cv::Size(2, 2));
}

TEST(EyeRegions, ARegionNotWhollyInsideTheChipRefusesTheCut) {
  cv::Mat chip(112, 112, CV_8UC3);
  cv::randu(chip, 0, 256);
  // Eye B's region is moved by (dx, dy) from its place at (55, 43) of 14 x 14.
  const struct {
    // dx and dy move all six of eye B's outline points, which moves its region by the same amount.
    int dx, dy;
    bool cut;
  } cases[] = {
      {0, 0, true},    {43, 55, true},   // from (98, 98): right and bottom edges on the chip's last pixels
      {-55, 0, true},  {0, -43, true},   // left and top edges on the chip's first pixels
      {44, 0, false},  {0, 56, false},   // one pixel past the right, the bottom
      {-56, 0, false}, {0, -44, false},  // one pixel past the left, the top
      {56, 0, false},                    // clipping would keep a sliver 1 pixel wide
  };
  // The cut succeeds only when the whole region lies in the 112 x 112 chip. For example, dx = 43
  // puts x at 98, and 98 + 14 = 112 fits, while dx = 44 gives 113. At dx = 56, x is 111, and
  // clipping would leave a region 1 pixel wide, which is still refused.
  for (const auto& c : cases) {
    Points p = examplePoints();
    for (int i = kEyeBFirstPoint; i < kEyeBFirstPoint + 6; ++i) p[i] += cv::Point_<int>(c.dx, c.dy);
    SCOPED_TRACE(eyeRegion(p, kEyeBFirstPoint));
    cv::Mat eyeB(2, 2, CV_8UC3, cv::Scalar::all(7));
    cv::Mat eyeA = eyeB;
    EXPECT_EQ(cutEyes(chip, p, eyeB, eyeA), c.cut);
    // A refused cut must leave the output Mat as it was, so its size stays 2 x 2.
    EXPECT_EQ(eyeB.size(), c.cut ? cv::Size(34, 26) : cv::Size(2, 2));
  }
}

// One blink checker is shared by the whole suite, created with a logger whose output goes to a
// null sink and destroyed at the end.
class LivenessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logger =
        std::make_shared<spdlog::logger>("liveness_test", std::make_shared<spdlog::sinks::null_sink_mt>());
    liveness = Liveness__create(logger);
  }
  static void TearDownTestSuite() {
    // Destroying the shared checker must report 1.
    EXPECT_EQ(Liveness__destroy(liveness), 1);
    liveness = nullptr;
  }

  // The check's steps done here from one face of the default-option detector.
  static bool scoresOf(const cv::Mat& image, const FaceBoxAndLandmarks& face, float& b, float& a,
                       float* unmirroredB = nullptr) {
    cv::Mat chip;
    // Repeats the check's steps in order: align to a chip, find 106 landmarks on it, cut and
    // resize both eyes, mirror eye B, then score eye B and eye A.
    if (Liveness__alignFace(image, face, chip) != 1) return false;
    Points points;
    FaceLandmark().detect(chip, points);
    // Any landmark count other than 106 makes the helper give up, as cutEyes does.
    if (points.size() != 106) return false;
    cv::Mat eyeA, eyeB;
    cv::resize(chip(eyeRegion(points, kEyeAFirstPoint)), eyeA, cv::Size(34, 26), 0, 0, cv::INTER_LINEAR);
    cv::resize(chip(eyeRegion(points, kEyeBFirstPoint)), eyeB, cv::Size(34, 26), 0, 0, cv::INTER_LINEAR);
    // When asked, eye B is also scored before the flip, so a test can show that mirroring changes
    // the score.
    if (unmirroredB != nullptr) Liveness__getEyeBlinkScore(liveness, eyeB, *unmirroredB);
    cv::flip(eyeB, eyeB, 1);
    return Liveness__getEyeBlinkScore(liveness, eyeB, b) == 1 &&
           Liveness__getEyeBlinkScore(liveness, eyeA, a) == 1;
  }

  // Uses a detector with default options so that the faces match those the blink check finds for
  // itself.
  static std::vector<FaceBoxAndLandmarks> facesOf(const cv::Mat& image) {
    ConfigurationOptions options;
    FaceDetector detector(options, logger);
    std::vector<FaceBoxAndLandmarks> faces;
    detector.detectFaces(image, faces);
    return faces;
  }

  static std::shared_ptr<spdlog::logger> logger;
  static Liveness* liveness;
};

std::shared_ptr<spdlog::logger> LivenessTest::logger;
Liveness* LivenessTest::liveness = nullptr;

// A null checker counts as destroyed and returns 1.
TEST_F(LivenessTest, DestroyAcceptsNull) { EXPECT_EQ(Liveness__destroy(nullptr), 1); }

TEST_F(LivenessTest, EyeScoreAgreesWithTheReferenceActivation) {
  const std::vector<float> input = readFloats(kData + "/nn_reference/blink/grace_hopper_eye.input.f32");
  const std::vector<float> reference =
      readFloats(kData + "/nn_reference/blink/grace_hopper_eye.activation1.f32");
  ASSERT_EQ(input.size(), 34u * 26u);
  ASSERT_EQ(reference.size(), 1u);
  // Equal channels turn grey unchanged, so the network sees exactly the stored values.
  cv::Mat eye(26, 34, CV_8UC3);
  for (int i = 0; i < 34 * 26; ++i) {
    // The stored inputs are greys in 0 to 1, scaled back to bytes. The weights 77 + 150 + 29 add
    // up to 256, so (256 * g) >> 8 = g and the channels give back exactly g.
    const auto grey = static_cast<unsigned char>(std::lround(input[i] * 255.0f));
    eye.at<cv::Vec3b>(i / 34, i % 34) = cv::Vec3b(grey, grey, grey);
  }
  float score = -1.0f;
  ASSERT_EQ(Liveness__getEyeBlinkScore(liveness, eye, score), 1);
  EXPECT_NEAR(score, reference[0], 2e-3);

  // Only the network's own size and type are fed.
  const cv::Mat refused[] = {cv::Mat(), cv::Mat(26, 35, CV_8UC3), cv::Mat(26, 34, CV_8UC1),
                             cv::Mat(26, 34, CV_8UC4)};
  for (const cv::Mat& m : refused) {
    float untouched = 42.0f;
    // A refusal returns 0 and must not write the score.
    EXPECT_EQ(Liveness__getEyeBlinkScore(liveness, m, untouched), 0);
    EXPECT_EQ(untouched, 42.0f);
  }
}

TEST_F(LivenessTest, EyeInputIsTheGreyOfTheRgbPixelsOver255) {
  // Grey is (77 R + 150 G + 29 B) / 256 rounded down; the channels carry different weights,
  // so a swap of red and blue shows.
  const std::vector<ColouredPixel> pixels = {{0, 0, {255, 0, 0}},       {1, 0, {0, 0, 255}},
                                             {33, 0, {0, 255, 0}},      {5, 7, {10, 200, 30}},
                                             {33, 25, {255, 255, 255}}, {20, 13, {200, 40, 5}}};
  // Each grey follows the rule above. For example, pure red is (77 * 255) >> 8 = 76, pure blue is
  // (29 * 255) >> 8 = 28, and (10, 200, 30) gives (770 + 30000 + 870) >> 8 = 123.
  const int greys[] = {76, 28, 149, 123, 255, 84};
  const cv::Mat eye = noiseWith(26, 34, pixels);
  const ncnn::Mat input = blinkInput(eye);
  ASSERT_EQ(input.w, 34);
  ASSERT_EQ(input.h, 26);
  ASSERT_EQ(input.c, 1);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Pixels are given as x then y, so they are read back by row y and column x, and the expected
    // value is grey / 255.
    EXPECT_FLOAT_EQ(input.row(pixels[i].y)[pixels[i].x], static_cast<float>(greys[i]) / 255.0f) << i;
  }

  // The network sees only that grey: the eye and its grey twin score alike.
  cv::Mat twin(26, 34, CV_8UC3);
  for (int y = 0; y < 26; ++y) {
    for (int x = 0; x < 34; ++x) {
      const cv::Vec3b p = eye.at<cv::Vec3b>(y, x);
      // The twin holds, in all three channels, the same grey the input conversion computes.
      const auto grey = static_cast<unsigned char>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
      twin.at<cv::Vec3b>(y, x) = cv::Vec3b(grey, grey, grey);
    }
  }
  float colour = -1.0f, grey = -2.0f;
  ASSERT_EQ(Liveness__getEyeBlinkScore(liveness, eye, colour), 1);
  ASSERT_EQ(Liveness__getEyeBlinkScore(liveness, twin, grey), 1);
  // Exact equality: colour can reach the network only through the grey.
  EXPECT_EQ(colour, grey);
}

TEST_F(LivenessTest, ScoresTheFirstFaceWithEyeBMirroredAndFirst) {
  const cv::Mat image = rgbImage(kData + "/images/obama_biden_side_by_side.jpg");
  ASSERT_FALSE(image.empty());
  const std::vector<FaceBoxAndLandmarks> faces = facesOf(image);
  ASSERT_GE(faces.size(), 2u);
  float b = -1, a = -1, unmirrored = -1, secondB = -1, secondA = -1;
  ASSERT_TRUE(scoresOf(image, faces[0], b, a, &unmirrored));
  ASSERT_TRUE(scoresOf(image, faces[1], secondB, secondA));
  // Mirroring must change eye B's score, or the test could not tell whether the flip happened.
  ASSERT_NE(b, unmirrored);
  // The two faces must score differently, so matching the first face below proves that detectBlink
  // scored faces[0].
  ASSERT_TRUE(b != secondB || a != secondA);

  float scoreB = -1, scoreA = -1;
  ASSERT_EQ(Liveness__detectBlink(liveness, image, scoreB, scoreA), 1);
  // detectBlink returns the mirrored eye B score first and eye A second, each exactly as the
  // step-by-step helper computed them.
  EXPECT_EQ(scoreB, b);
  EXPECT_EQ(scoreA, a);
}

TEST_F(LivenessTest, OpenEyesScoreHighAndPaintedOverEyesLow) {
  for (const char* name : {"cc0face_001", "cc0face_013", "cc0face_014", "cc0face_016"}) {
    SCOPED_TRACE(name);
    const cv::Mat image = rgbImage(kData + "/images/" + name + ".jpg");
    ASSERT_FALSE(image.empty());
    float scoreB = -1, scoreA = -1;
    ASSERT_EQ(Liveness__detectBlink(liveness, image, scoreB, scoreA), 1);
    EXPECT_GT(scoreB, 0.5f);
    EXPECT_GT(scoreA, 0.5f);

    // Closed eyes the test can trust: both regions covered in the cheek's colour.
    const std::vector<FaceBoxAndLandmarks> faces = facesOf(image);
    ASSERT_FALSE(faces.empty());
    cv::Mat chip;
    ASSERT_EQ(Liveness__alignFace(image, faces[0], chip), 1);
    Points points;
    FaceLandmark().detect(chip, points);
    ASSERT_EQ(points.size(), 106u);
    // An 8 x 8 cheek patch is reshaped to 64 three-channel rows, and its mean colour is used as
    // skin.
    cv::Mat cheek = chip(cv::Rect(28, 66, 8, 8)).clone().reshape(3, 64);
    cv::Scalar skin = cv::mean(cheek);
    const cv::Rect inside(0, 0, 112, 112);
    // Each region is intersected with the chip before painting, because a rectangle reaching past
    // the chip cannot be used as a view.
    chip(eyeRegion(points, kEyeAFirstPoint) & inside).setTo(skin);
    chip(eyeRegion(points, kEyeBFirstPoint) & inside).setTo(skin);
    cv::Mat eyeB, eyeA;
    ASSERT_TRUE(cutEyes(chip, points, eyeB, eyeA));
    float closedB = -1, closedA = -1;
    ASSERT_EQ(Liveness__getEyeBlinkScore(liveness, eyeB, closedB), 1);
    ASSERT_EQ(Liveness__getEyeBlinkScore(liveness, eyeA, closedA), 1);
    // Eyes painted over with skin stand in for closed eyes, and both must score below 0.1.
    EXPECT_LT(closedB, 0.1f);
    EXPECT_LT(closedA, 0.1f);
    std::printf("%s: open %.3f %.3f, painted %.4f %.4f\n", name, scoreB, scoreA, closedB, closedA);
  }
}

// Not asserted: the network is unsure on squints, glasses and masks. Printed for the record.
TEST_F(LivenessTest, ScoresOfEveryLabelledPhoto) {
  std::ifstream in(kData + "/images/manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  for (const auto& entry : manifest["images"]) {
    const std::string file = entry["file"];
    const cv::Mat image = rgbImage(kData + "/images/" + file);
    ASSERT_FALSE(image.empty()) << file;
    float scoreB = NAN, scoreA = NAN;
    const int result = Liveness__detectBlink(liveness, image, scoreB, scoreA);
    // Images with no labelled face only have their result printed. Every labelled one must be
    // scored with result 1.
    if (entry["faces"].empty()) {
      std::printf("%-30s no labelled face, result %d\n", file.c_str(), result);
      continue;
    }
    EXPECT_EQ(result, 1) << file;
    std::printf("%-30s eye B %.3f  eye A %.3f  %s\n", file.c_str(), scoreB, scoreA,
                entry["tags"].dump().c_str());
  }
}

TEST_F(LivenessTest, RefusalsLeaveTheScoresAsTheyWere) {
  cv::Mat grey(360, 640, CV_8UC1, cv::Scalar(90));
  cv::Mat rgba(360, 640, CV_8UC4, cv::Scalar::all(90));
  cv::Mat plain(360, 640, CV_8UC3, cv::Scalar(90, 100, 110));
  cv::Mat tiny(10, 10, CV_8UC3, cv::Scalar::all(90));
  // An empty Mat, one-channel and four-channel images, a plain image with no face and a 10 x 10
  // image must all return 0 and leave both scores as given.
  for (const cv::Mat& image : {cv::Mat(), grey, rgba, plain, tiny}) {
    float scoreB = 0.25f, scoreA = 0.75f;
    EXPECT_EQ(Liveness__detectBlink(liveness, image, scoreB, scoreA), 0) << image.size << " " << image.type();
    EXPECT_EQ(scoreB, 0.25f);
    EXPECT_EQ(scoreA, 0.75f);
  }
  float scoreB = 0.25f, scoreA = 0.75f;
  // A null checker is refused in the same way.
  EXPECT_EQ(Liveness__detectBlink(nullptr, plain, scoreB, scoreA), 0);

  // A face whose landmarks coincide has no transform; the chip stays as it was.
  FaceBoxAndLandmarks face;
  face.topLeft = {100, 100};
  face.bottomRight = {200, 200};
  // Five coincident landmarks give no transform, so alignment returns 0 and leaves the chip's 3 x
  // 3 size alone.
  face.landmarks.assign(5, Point<float>{150, 150});
  cv::Mat chip(3, 3, CV_8UC3, cv::Scalar::all(5));
  EXPECT_EQ(Liveness__alignFace(plain, face, chip), 0);
  EXPECT_EQ(chip.size(), cv::Size(3, 3));
  // Four landmarks are also refused.
  face.landmarks.resize(4);
  EXPECT_EQ(Liveness__alignFace(plain, face, chip), 0);
}

TEST_F(LivenessTest, ImageViewsAreReadInPlace) {
  const cv::Mat image = rgbImage(kData + "/images/cc0face_001.jpg");
  ASSERT_FALSE(image.empty());
  cv::Mat wider(image.rows, image.cols + 40, CV_8UC3, cv::Scalar::all(0));
  image.copyTo(wider(cv::Rect(0, 0, image.cols, image.rows)));
  const cv::Mat view = wider(cv::Rect(0, 0, image.cols, image.rows));
  // The view's rows are 40 pixels apart from their ends, so it is not continuous. Equal scores
  // show that the image is read by its row step and not as one packed buffer.
  ASSERT_FALSE(view.isContinuous());
  float b1 = -1, a1 = -1, b2 = -2, a2 = -2;
  ASSERT_EQ(Liveness__detectBlink(liveness, image, b1, a1), 1);
  ASSERT_EQ(Liveness__detectBlink(liveness, view, b2, a2), 1);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(a1, a2);
}

}  // namespace
}  // namespace Pellucor
