/*
 * Tests the mask and glasses classifiers: their decision rules on raw network outputs, the thread
 * count they take from OMP_NUM_THREADS, the band of a 112x112 chip each one reads, and labelled
 * photos taken through face alignment and then classification. The decision and thread tests need
 * no image, while the ClassifierTest cases build both detectors and run their embedded networks.
 * The labelled-photo test reads landmarks and reference outputs from a JSON file, aligns each face
 * with the recogniser, and checks each label exactly and each output to within 0.05.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"
#include "mask_glasses/band_classifier.h"
#include "mask_glasses/glasses_detector.h"
#include "mask_glasses/mask_detector.h"
#include "scoped_environment.h"
#include "util/thread_count.h"

namespace Pellucor {
namespace {

// The margin o1 - o0 decides each case: exactly 3 (0 and 3, or 1 and 4) gives NO_MASK, while
// 3.0001 and 3.5 (-2 and 1.5) give MASK; the score is that margin in every case.
TEST(ClassifierDecision, MaskNeedsAMarginAboveThree) {
  const struct {
    float o0, o1;
    MaskLabel label;
  } cases[] = {{0.0f, 3.0f, NO_MASK},
               {0.0f, 3.0001f, MASK},
               {-2.0f, 1.5f, MASK},
               {2.0f, -1.0f, NO_MASK},
               {1.0f, 4.0f, NO_MASK}};
  for (const auto& c : cases) {
    float score = 0;
    EXPECT_EQ(MaskDetector::decide(c.o0, c.o1, score), c.label) << c.o0 << " " << c.o1;
    EXPECT_FLOAT_EQ(score, c.o1 - c.o0);
  }
}

// Equal outputs give NO_GLASSES, so only a strictly larger second output gives GLASSES.
TEST(ClassifierDecision, GlassesWhenTheSecondOutputIsLarger) {
  EXPECT_EQ(GlassesDetector::decide(1.0f, 1.0f), NO_GLASSES);
  EXPECT_EQ(GlassesDetector::decide(1.0f, 1.5f), GLASSES);
  EXPECT_EQ(GlassesDetector::decide(1.5f, 1.0f), NO_GLASSES);
}

// The rule itself is the SDK's one thread-count rule; this checks that both classifiers
// follow it from 4, which the hardware does not lower.
TEST(ClassifierThreads, EnvironmentOnlyLowersFour) {
  ScopedEnvironment ompThreads("OMP_NUM_THREADS");
  // Unset first, so the first checks see the default of 4 with no variable present.
  ompThreads.unset();
  EXPECT_EQ(MaskDetector().threadCount(), 4);
  EXPECT_EQ(GlassesDetector().threadCount(), 4);
  EXPECT_EQ(classifierThreadCount(), 4);
  ompThreads.set("2");
  EXPECT_EQ(MaskDetector().threadCount(), 2);
  EXPECT_EQ(GlassesDetector().threadCount(), 2);
  EXPECT_EQ(classifierThreadCount(), 2);
  // A value of 6, above 4, leaves the count at 4, because the variable can only lower it.
  ompThreads.set("6");
  EXPECT_EQ(MaskDetector().threadCount(), 4);
  // A leading space does not stop the value from being read, giving 3.
  ompThreads.set(" 3");
  EXPECT_EQ(MaskDetector().threadCount(), 3);
  EXPECT_EQ(GlassesDetector().threadCount(), 3);
}

// Everything below runs the embedded networks.
class ClassifierTest : public ::testing::Test {
 protected:
  // The seed fixes the noise, so equal seeds give equal chips, and the other seeds give other
  // pixels in whatever rows are copied over.
  static cv::Mat noiseChip(unsigned seed) {
    cv::Mat chip(112, 112, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(chip, cv::RNG::UNIFORM, 0, 256);
    return chip;
  }
  MaskDetector mask;
  GlassesDetector glasses;
};

TEST_F(ClassifierTest, EachClassifierReadsOnlyItsBand) {
  const cv::Mat base = noiseChip(1);
  // Rows 0-55 lie above the mask band and rows 56-111 inside it; the glasses band lies within rows
  // 25-74, so changes to rows 0-24 and 75-111 must leave its outputs unchanged.
  cv::Mat changedAboveMask = base.clone();
  noiseChip(2).rowRange(0, 56).copyTo(changedAboveMask.rowRange(0, 56));
  cv::Mat changedOutsideGlasses = base.clone();
  noiseChip(3).rowRange(0, 25).copyTo(changedOutsideGlasses.rowRange(0, 25));
  noiseChip(4).rowRange(75, 112).copyTo(changedOutsideGlasses.rowRange(75, 112));
  cv::Mat changedInsideMask = base.clone();
  noiseChip(5).rowRange(56, 112).copyTo(changedInsideMask.rowRange(56, 112));

  MaskLabel label;
  float score = 0, scoreAbove = 0, scoreInside = 0;
  ASSERT_EQ(mask.detectMask(base, label, score), SUCCESS);
  ASSERT_EQ(mask.detectMask(changedAboveMask, label, scoreAbove), SUCCESS);
  ASSERT_EQ(mask.detectMask(changedInsideMask, label, scoreInside), SUCCESS);
  // An exactly equal score shows that the mask network never reads the upper half.
  EXPECT_EQ(score, scoreAbove);
  EXPECT_NE(score, scoreInside);

  float o0 = 0, o1 = 0, p0 = 1, p1 = 1;
  ASSERT_TRUE(glasses.outputs(base, o0, o1));
  ASSERT_TRUE(glasses.outputs(changedOutsideGlasses, p0, p1));
  EXPECT_EQ(o0, p0);
  EXPECT_EQ(o1, p1);
  GlassesLabel label1, label2;
  ASSERT_EQ(glasses.detectGlasses(base, label1), SUCCESS);
  ASSERT_EQ(glasses.detectGlasses(changedOutsideGlasses, label2), SUCCESS);
  EXPECT_EQ(label1, GlassesDetector::decide(o0, o1));
  EXPECT_EQ(label1, label2);

  // A chip that does not contain the band is refused by the image library.
  EXPECT_THROW(mask.detectMask(base.rowRange(0, 100), label, score), cv::Exception);
  // Cut at 70 rows, the chip ends before the last rows of the glasses band, so the crop throws.
  EXPECT_THROW(glasses.detectGlasses(base.rowRange(0, 70), label1), cv::Exception);
}

struct LabelledPhoto {
  std::string file, task, label;
  FaceBoxAndLandmarks face;
  float o0, o1;
};

// Each entry gives the file, its task ("mask" or otherwise glasses), the expected label text, five
// landmark points and the reference outputs o0 and o1.
std::vector<LabelledPhoto> labelledPhotos() {
  std::ifstream in(PELLUCOR_TESTDATA_DIR "/mask_glasses/labels.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<LabelledPhoto> photos;
  for (const auto& image : doc["images"]) {
    LabelledPhoto p;
    p.file = image["file"];
    p.task = image["task"];
    p.label = image["label"];
    for (const auto& point : image["face"]["landmarks5"]) p.face.landmarks.push_back({point[0], point[1]});
    p.o0 = image["reference"]["o0"];
    p.o1 = image["reference"]["o1"];
    photos.push_back(p);
  }
  return photos;
}

// The photos' labelled faces aligned and classified; the face positions come from the
// labels, so this checks alignment and classification apart from detection.
TEST_F(ClassifierTest, LabelledPhotosThroughAlignment) {
  std::shared_ptr<spdlog::logger> logger;
  FaceRecognizer recognizer(ConfigurationOptions(), logger);
  int correct = 0, total = 0;
  for (const LabelledPhoto& p : labelledPhotos()) {
    SCOPED_TRACE(p.file);
    cv::Mat image =
        cv::imread(std::string(PELLUCOR_TESTDATA_DIR "/mask_glasses/") + p.file, cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    cv::Mat chip;
    ASSERT_EQ(recognizer.alignFace(image, p.face, chip, 0, 0, 0, 0, 1.0f), SUCCESS);
    std::string answer;
    if (p.task == "mask") {
      MaskLabel label;
      float score = 0;
      ASSERT_EQ(mask.detectMask(chip, label, score), SUCCESS);
      answer = label == MASK ? "MASK" : "NO_MASK";
      // The reference margin o1 - o0 gives the expected mask score.
      EXPECT_NEAR(score, p.o1 - p.o0, 0.05);
    } else {
      GlassesLabel label;
      ASSERT_EQ(glasses.detectGlasses(chip, label), SUCCESS);
      answer = label == GLASSES ? "GLASSES" : "NO_GLASSES";
      float o0 = 0, o1 = 0;
      ASSERT_TRUE(glasses.outputs(chip, o0, o1));
      EXPECT_NEAR(o0, p.o0, 0.05);
      EXPECT_NEAR(o1, p.o1, 0.05);
    }
    EXPECT_EQ(answer, p.label);
    correct += answer == p.label;
    ++total;
  }
  // The labels file must hold all 24 photos; the count of correct answers is only printed, since
  // each wrong label already fails at the check above.
  ASSERT_EQ(total, 24);
  std::printf("labelled photos classified correctly: %d of %d\n", correct, total);
}

}  // namespace
}  // namespace Pellucor
