/*
 * Checks the CPU face detector step by step: how the options set its minimum face size, score and
 * overlap thresholds and thread count; how an image size becomes a network input size and
 * back-scale; how anchors and one stride's score, box and landmark maps decode into proposals; and
 * how sorting, overlap suppression and clamping pick the final faces. The Detector helper builds a
 * FaceDetectorCPU whose logger writes into a string, so warnings can be counted, while
 * FaceDetectorCPUPeer calls each step on its own. A last test runs the public FaceDetector over
 * labelled photos and compares the widest face found with stored values.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "face_detector/face_detector_cpu.h"
#include "face_detector_peer.h"
#include "scoped_environment.h"

namespace Pellucor {
namespace {

using Peer = FaceDetectorCPUPeer;

// Matched verbatim in the log by Detector::count, so any change to the detector's wording breaks
// the setup test.
const char kWarning16[] =
    "smallestFaceHeight must be at least 16 pixels when FaceDetectionMode::VERSATILE is used. "
    "Using smallestFaceHeight of 16 instead";
const char kWarning80[] =
    "smallestFaceHeight must be at least 80 pixels when FaceDetectionMode::ROBUST is used. "
    "Using smallestFaceHeight of 80 instead";

// A detector whose logger writes into a string the test can read.
struct Detector {
  // Options are filled before the detector is built because its constructor reads them; the setup
  // tests inspect the results right after construction.
  explicit Detector(FaceDetectionMode mode, int smallestFaceHeight, FaceDetectionFilter filter = BALANCED) {
    options.faceDetectionMode = mode;
    options.smallestFaceHeight = smallestFaceHeight;
    options.faceDetectionFilter = filter;
    logger = std::make_shared<spdlog::logger>("detector_test",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    detector = std::make_unique<FaceDetectorCPU>(options, logger);
  }

  int count(const std::string& text) const {
    const std::string all = log.str();
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  ConfigurationOptions options;
  // Declared before logger and detector: members are destroyed in reverse order, so the stream
  // outlives the sink that writes into it.
  std::ostringstream log;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<FaceDetectorCPU> detector;
};

// VERSATILE raises any height below 16, zero included, to 16 with one warning; only -1 turns on
// the automatic size. ROBUST raises heights below 80 to 80 and stores a quarter of the height by
// integer division: 100 and 103 both give 25, and automatic ROBUST stores 0.
TEST(FaceDetectorSetup, SizeRulesAndWarningsPerMode) {
  struct Case {
    FaceDetectionMode mode;
    int smallestFaceHeight;
    int minFaceSize;
    bool automatic;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {VERSATILE, 20, 20, false, nullptr},
      {VERSATILE, 16, 16, false, nullptr},
      {VERSATILE, 15, 16, false, kWarning16},
      {VERSATILE, 10, 16, false, kWarning16},
      {VERSATILE, 0, 16, false, kWarning16},
      {VERSATILE, -1, -1, true, nullptr},
      {ROBUST, 40, 20, false, kWarning80},
      {ROBUST, 79, 20, false, kWarning80},
      {ROBUST, 80, 20, false, nullptr},
      {ROBUST, 100, 25, false, nullptr},
      {ROBUST, 103, 25, false, nullptr},
      {ROBUST, -1, 0, true, nullptr},
      // Every mode value other than ROBUST behaves as VERSATILE.
      {static_cast<FaceDetectionMode>(7), 10, 16, false, kWarning16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " height " + std::to_string(c.smallestFaceHeight));
    Detector d(c.mode, c.smallestFaceHeight);
    EXPECT_EQ(Peer::minFaceSize(*d.detector), c.minFaceSize);
    EXPECT_EQ(Peer::autoMinFaceSize(*d.detector), c.automatic);
    // The overlap threshold is 0.4 in every mode.
    EXPECT_FLOAT_EQ(Peer::nmsThreshold(*d.detector), 0.4f);
    EXPECT_EQ(d.count(kWarning16), c.warning == kWarning16 ? 1 : 0);
    EXPECT_EQ(d.count(kWarning80), c.warning == kWarning80 ? 1 : 0);
    if (c.warning != nullptr) {
      // The warning must be logged at warning level, not merely contain the text.
      EXPECT_NE(d.log.str().find("[warning]"), std::string::npos);
    }
  }
}

// Exact equality: the expected floats must be the same literals the detector uses. Filter values
// outside the named ones, below or above, fall back to 0.01 like UNFILTERED.
TEST(FaceDetectorSetup, ScoreThresholdPerModeAndFilter) {
  struct Case {
    FaceDetectionFilter filter;
    float versatile;
    float robust;
  };
  const Case cases[] = {{HIGH_RECALL, 0.15f, 0.399f},
                        {HIGH_PRECISION, 0.89f, 0.961f},
                        {BALANCED, 0.722f, 0.878f},
                        {UNFILTERED, 0.01f, 0.01f},
                        {static_cast<FaceDetectionFilter>(-1), 0.01f, 0.01f},
                        {static_cast<FaceDetectionFilter>(9), 0.01f, 0.01f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("filter " + std::to_string(c.filter));
    EXPECT_EQ(Peer::scoreThreshold(*Detector(VERSATILE, 20, c.filter).detector), c.versatile);
    EXPECT_EQ(Peer::scoreThreshold(*Detector(ROBUST, 100, c.filter).detector), c.robust);
  }
}

TEST(FaceDetectorSetup, ThreadCountHonoursOmpNumThreadsOnlyDownwards) {
  ScopedEnvironment ompThreads("OMP_NUM_THREADS");
  const unsigned hardware = std::thread::hardware_concurrency();
  // With an unknown hardware count (0) the default is 8; otherwise it is the hardware count capped
  // at 8.
  const int defaultCount = hardware == 0 ? 8 : std::min(8, static_cast<int>(hardware));

  ompThreads.unset();
  EXPECT_EQ(Peer::numThreads(*Detector(VERSATILE, 20).detector), defaultCount);
  struct Case {
    const char* text;
    int expected;
  };
  // OMP_NUM_THREADS can only lower the count: zero, text that is not a number, the empty string
  // and values above the default all leave the default in place.
  const Case cases[] = {{"2", std::min(2, defaultCount)},
                        {"1", 1},
                        {"0", defaultCount},
                        {"many", defaultCount},
                        {"64", defaultCount},
                        {"", defaultCount}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("OMP_NUM_THREADS=") + c.text);
    ompThreads.set(c.text);
    EXPECT_EQ(Peer::numThreads(*Detector(VERSATILE, 20).detector), c.expected);
  }
}

// The image is scaled by 16 / minimum face height, truncated, and backScale is the inverse.
// VERSATILE 20 on 640 × 480: 0.8 gives 512 × 384 and 1.25. ROBUST 100 stores 25, so 0.64 gives
// 409.6 → 409 and 230.4 → 230 with backScale 1.5625. The automatic minimum is the shorter side /
// 32, at least 16: 960 / 32 = 30 gives 682 × 512. A scaled shorter side under 16 is refused: 19 ×
// 0.8 = 15.2.
TEST(FaceDetectorScaling, InputSizeMakesTheSmallestFaceOneAnchorHigh) {
  struct Case {
    FaceDetectionMode mode;
    int smallestFaceHeight;
    int width, height;
    bool searchable;
    int inputWidth, inputHeight;
    double backScale;
  };
  const Case cases[] = {
      {VERSATILE, 20, 640, 480, true, 512, 384, 1.25},
      {VERSATILE, 40, 640, 360, true, 256, 144, 2.5},  // the screening frame
      {ROBUST, 40, 640, 360, true, 512, 288, 1.25},
      {ROBUST, 100, 640, 360, true, 409, 230, 1.5625},
      {VERSATILE, -1, 640, 480, true, 640, 480, 1.0},  // 480 / 32 = 15, raised to 16
      {ROBUST, -1, 640, 480, true, 640, 480, 1.0},
      {VERSATILE, -1, 1280, 960, true, 682, 512, 1.875},
      // A minimum above the shorter side shrinks that side to one anchor.
      {VERSATILE, 500, 640, 360, true, 28, 16, 22.5},
      {VERSATILE, 20, 20, 20, true, 16, 16, 1.25},
      {VERSATILE, 20, 19, 500, false, 0, 0, 0.0},
      {VERSATILE, 20, 500, 19, false, 0, 0, 0.0},
      {VERSATILE, 20, 0, 0, false, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " height " +
                 std::to_string(c.smallestFaceHeight) + " mode " + std::to_string(c.mode));
    Detector d(c.mode, c.smallestFaceHeight);
    int w = 0, h = 0;
    double back = 0.0;
    // ASSERT stops a wrongly refused or accepted case before its sizes are compared; refused cases
    // leave the outputs unchecked.
    ASSERT_EQ(Peer::inputSize(*d.detector, c.width, c.height, &w, &h, &back), c.searchable);
    if (!c.searchable) continue;
    EXPECT_EQ(w, c.inputWidth);
    EXPECT_EQ(h, c.inputHeight);
    EXPECT_DOUBLE_EQ(back, c.backScale);
  }
}

TEST(FaceDetectorScaling, TooSmallImageFailsAndKeepsTheCallersList) {
  Detector d(VERSATILE, 20);
  std::vector<FaceBoxAndLandmarks> faces(1);
  faces[0].score = 0.5f;
  cv::Mat narrow(500, 19, CV_8UC3, cv::Scalar(128, 128, 128));
  // Both a 19-pixel-wide image and an empty one fail without touching faces: the caller's single
  // entry with score 0.5 must survive.
  EXPECT_EQ(d.detector->detectFaces(narrow, faces), OPERATION_FAILED);
  EXPECT_EQ(d.detector->detectFaces(cv::Mat(), faces), OPERATION_FAILED);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].score, 0.5f);

  // The front delegates to whichever slot it filled.
  for (bool gpu : {false, true}) {
    ConfigurationOptions options;
    options.useGpu = gpu;
    auto logger = std::make_shared<spdlog::logger>("front_test");
    // With either backend choice the front must report the same failure and keep the caller's
    // list.
    FaceDetector front(options, logger);
    EXPECT_EQ(front.detectFaces(narrow, faces), OPERATION_FAILED);
    EXPECT_EQ(faces.size(), 1u);
  }
}

// Anchor q has side 16 × scale and is centred on (8, 8), the centre of the first 16-pixel cell:
// scale 32 gives 512, from -248 to 264, and scale 1 gives 0 to 16.
TEST(FaceDetectorAnchors, SquaresCentredOnTheFirstCell) {
  struct Case {
    std::vector<float> scales;
    Peer::Anchor first, second;
  };
  const Case cases[] = {{{32, 16}, {-248, -248, 264, 264}, {-120, -120, 136, 136}},
                        {{8, 4}, {-56, -56, 72, 72}, {-24, -24, 40, 40}},
                        {{2, 1}, {-8, -8, 24, 24}, {0, 0, 16, 16}}};
  for (const Case& c : cases) {
    const std::vector<Peer::Anchor> anchors = Peer::anchors(c.scales);
    ASSERT_EQ(anchors.size(), 2u);
    for (int q = 0; q < 2; ++q) {
      const Peer::Anchor& want = q == 0 ? c.first : c.second;
      EXPECT_EQ(anchors[q].x0, want.x0);
      EXPECT_EQ(anchors[q].y0, want.y0);
      EXPECT_EQ(anchors[q].x1, want.x1);
      EXPECT_EQ(anchors[q].y1, want.y1);
    }
  }
}

// Score, box and landmark maps of one stride, all zero: no face anywhere.
struct StrideBlobs {
  // Two anchors per cell: four score channels, where anchor q's face score is channel 2 + q, then
  // four box deltas and ten landmark values per anchor, so anchor 1 uses box channels 4–7 and
  // landmark channels 10–19.
  StrideBlobs(int w, int h) : scores(w, h, 4), boxes(w, h, 8), landmarks(w, h, 20) {
    scores.fill(0.0f);
    boxes.fill(0.0f);
    landmarks.fill(0.0f);
  }
  // Channel `channel` at map position (row, col).
  static float& at(ncnn::Mat& m, int channel, int row, int col) { return m.channel(channel).row(row)[col]; }
  ncnn::Mat scores, boxes, landmarks;
};

TEST(FaceDetectorProposals, DecodesBoxAndLandmarksFromTheAnchor) {
  Detector d(VERSATILE, 16);                   // keeps faces taller than 16 pixels
  const auto anchors = Peer::anchors({2, 1});  // stride 8: sides 32 and 16
  StrideBlobs blobs(3, 2);
  // Anchor 1 (side 16) at row 1, column 2: centre (16 + 8, 8 + 8) = (24, 16).
  StrideBlobs::at(blobs.scores, 3, 1, 2) = 0.5f;
  StrideBlobs::at(blobs.boxes, 4, 1, 2) = 0.25f;           // dx
  StrideBlobs::at(blobs.boxes, 6, 1, 2) = std::log(2.0f);  // dw: twice as wide
  StrideBlobs::at(blobs.landmarks, 10, 1, 2) = 0.5f;       // first landmark x
  StrideBlobs::at(blobs.landmarks, 19, 1, 2) = -1.0f;      // last landmark y
  // Just below the threshold: no proposal.
  StrideBlobs::at(blobs.scores, 2, 0, 0) = 0.4999f;
  // The background channels are never read.
  StrideBlobs::at(blobs.scores, 0, 0, 1) = 1.0f;

  std::vector<FaceObject> out;
  // A score equal to the threshold is kept, 0.4999 is not. Trace: the anchor moved by stride 8 to
  // column 2, row 1 spans 16–32 by 8–24; dw = log 2 doubles the width to 32 and dx = 0.25 moves
  // the centre by 4 to 28, so x = (28 − 16) × 2.5 = 30 and width = (32 + 1) × 2.5 = 82.5. Every
  // coordinate is multiplied by backScale 2.5.
  Peer::proposals(*d.detector, anchors, 8, blobs.scores, blobs.boxes, blobs.landmarks, 0.5f, out, 2.5);
  ASSERT_EQ(out.size(), 1u);
  const FaceObject& f = out[0];
  const float pw = 16.0f * std::exp(std::log(2.0f));
  const float pcx = 24.0f + 16.0f * 0.25f;
  EXPECT_FLOAT_EQ(f.rect.x, (pcx - pw * 0.5f) * 2.5f);
  EXPECT_FLOAT_EQ(f.rect.y, (16.0f - 8.0f) * 2.5f);
  EXPECT_FLOAT_EQ(f.rect.width, (pw + 1.0f) * 2.5f);
  EXPECT_FLOAT_EQ(f.rect.height, 17.0f * 2.5f);
  // Landmarks use the anchor's centre and its side plus one, not the decoded box.
  EXPECT_FLOAT_EQ(f.landmarks[0].x, (24.0f + 17.0f * 0.5f) * 2.5f);
  EXPECT_FLOAT_EQ(f.landmarks[0].y, 16.0f * 2.5f);
  // Unset landmark values decode to the anchor centre itself; −1 on the last y gives 16 − 17 = −1
  // before scaling.
  EXPECT_FLOAT_EQ(f.landmarks[2].x, 24.0f * 2.5f);
  EXPECT_FLOAT_EQ(f.landmarks[4].y, (16.0f - 17.0f) * 2.5f);
  EXPECT_EQ(f.score, 0.5f);
}

// Heights are compared after back-scaling and must be strictly greater than the minimum; in ROBUST
// the minimum is four times the stored quarter, so 80 gives 4 × 20 = 80 and 128 gives 128. An
// automatic minimum keeps every proposal, even 1.7 pixels high.
TEST(FaceDetectorProposals, SizeFilterIsStrictAndFourfoldInRobustMode) {
  // One proposal per anchor at (0, 0) with zero deltas: heights 33 (anchor 0) and 17.
  StrideBlobs blobs(1, 1);
  StrideBlobs::at(blobs.scores, 2, 0, 0) = 0.9f;
  StrideBlobs::at(blobs.scores, 3, 0, 0) = 0.8f;
  const auto anchors = Peer::anchors({2, 1});
  // Each call builds a fresh detector, so mode and minimum change while the maps and anchors stay
  // fixed.
  auto heights = [&](FaceDetectionMode mode, int smallest, double back) {
    Detector d(mode, smallest);
    std::vector<FaceObject> out;
    Peer::proposals(*d.detector, anchors, 8, blobs.scores, blobs.boxes, blobs.landmarks, 0.5f, out, back);
    std::vector<float> hs;
    for (const FaceObject& o : out) hs.push_back(o.rect.height);
    return hs;
  };
  EXPECT_EQ(heights(VERSATILE, 16, 1.0), (std::vector<float>{33, 17}));
  EXPECT_EQ(heights(VERSATILE, 17, 1.0), (std::vector<float>{33}));  // 17 is not taller
  EXPECT_EQ(heights(VERSATILE, 33, 1.0), (std::vector<float>{}));
  EXPECT_EQ(heights(VERSATILE, -1, 1.0), (std::vector<float>{33, 17}));
  // ROBUST 132 keeps faces taller than 132: 33 x 4 is not.
  EXPECT_EQ(heights(ROBUST, 132, 4.0), (std::vector<float>{}));
  EXPECT_EQ(heights(ROBUST, 128, 4.0), (std::vector<float>{132}));
  // 17 x 4 = 68 passes a plain minimum of 20 but not the fourfold one.
  EXPECT_EQ(heights(ROBUST, 80, 4.0), (std::vector<float>{132}));
  EXPECT_EQ(heights(ROBUST, -1, 0.1), (std::vector<float>{3.3f, 1.7f}));
}

TEST(FaceDetectorProposals, MissingBlobsYieldNothing) {
  Detector d(VERSATILE, 20);
  std::vector<FaceObject> out;
  // Empty maps give no proposal even at threshold 0, where any score would pass.
  Peer::proposals(*d.detector, Peer::anchors({2, 1}), 8, ncnn::Mat(), ncnn::Mat(), ncnn::Mat(), 0.0f, out,
                  1.0);
  EXPECT_TRUE(out.empty());
}

// Value-initialised, so the landmarks and any other field not set here are zero.
FaceObject box(float x, float y, float w, float h, float score) {
  FaceObject o{};
  o.rect = cv::Rect_<float>(x, y, w, h);
  o.score = score;
  return o;
}

TEST(FaceDetectorSelection, SortsByDescendingScore) {
  // Fixed seed for repeatable scores; every fifth score is 0.5, so ties occur and only the score
  // sequence is compared, not which tied box comes first. Sizes 0, 1 and 2 cover empty and trivial
  // lists.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> score(0.0f, 1.0f);
  for (int n : {0, 1, 2, 17, 1000}) {
    std::vector<FaceObject> objects;
    for (int i = 0; i < n; ++i) objects.push_back(box(i, 0, 1, 1, i % 5 == 0 ? 0.5f : score(random)));
    std::vector<float> expected;
    for (const FaceObject& o : objects) expected.push_back(o.score);
    std::sort(expected.begin(), expected.end(), std::greater<float>());
    Peer::sort(objects);
    std::vector<float> got;
    for (const FaceObject& o : objects) got.push_back(o.score);
    EXPECT_EQ(got, expected) << n << " proposals";
  }
}

// Suppression needs IoU strictly above the threshold: 10 × 4 inside 10 × 10 is 0.4 and stays, 10 ×
// 4.1 is 0.41 and goes. Results are indices into the input, which is passed already in descending
// score order.
TEST(FaceDetectorSelection, SuppressesOnlyAboveTheOverlapThreshold) {
  // 10 x 10 against a box inside it: IoU = the inner box's area / 100.
  EXPECT_EQ(Peer::nms({box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 4, 0.8f)}, 0.4f), (std::vector<int>{0, 1}));
  EXPECT_EQ(Peer::nms({box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 4.1f, 0.8f)}, 0.4f), (std::vector<int>{0}));
  // Touching and disjoint boxes never suppress.
  EXPECT_EQ(Peer::nms({box(0, 0, 10, 10, 0.9f), box(10, 0, 10, 10, 0.8f), box(0, 0, 10, 9, 0.7f),
                       box(0, 1, 10, 9, 0.6f), box(50, 50, 5, 5, 0.1f)},
                      0.4f),
            (std::vector<int>{0, 1, 4}));
  // The second box (IoU 60 / 140 with the first) is dropped; the third overlaps it as much but
  // the first only by 20 / 180, so it stays: only picked boxes suppress.
  EXPECT_EQ(Peer::nms({box(0, 0, 10, 10, 0.9f), box(0, 4, 10, 10, 0.8f), box(0, 8, 10, 10, 0.7f)}, 0.4f),
            (std::vector<int>{0, 2}));
  // An empty list yields no indices.
  EXPECT_TRUE(Peer::nms({}, 0.4f).empty());
}

// Box corners are clamped to 0 … width − 1 and 0 … height − 1: −5.5 becomes 0 and the right edge
// −5.5 + 700 = 694.5 becomes 639, while landmarks and score pass through unchanged even outside
// the image.
TEST(FaceDetectorSelection, ClampsTheBoxButNotTheLandmarks) {
  FaceObject o = box(-5.5f, 10.0f, 700.0f, 480.0f, 0.75f);
  o.landmarks[0] = cv::Point2f(-3.0f, 700.0f);
  o.landmarks[4] = cv::Point2f(650.0f, -2.0f);
  const FaceBoxAndLandmarks f = Peer::toFace(o, 640, 480);
  EXPECT_EQ(f.topLeft.x, 0.0f);
  EXPECT_EQ(f.topLeft.y, 10.0f);
  EXPECT_EQ(f.bottomRight.x, 639.0f);
  EXPECT_EQ(f.bottomRight.y, 479.0f);
  ASSERT_EQ(f.landmarks.size(), 5u);
  EXPECT_EQ(f.landmarks[0].x, -3.0f);
  EXPECT_EQ(f.landmarks[0].y, 700.0f);
  EXPECT_EQ(f.landmarks[4].x, 650.0f);
  EXPECT_EQ(f.landmarks[4].y, -2.0f);
  EXPECT_EQ(f.score, 0.75f);
}

// The labelled photos' largest faces as the embedded network, run elsewhere at the default
// options, found them: a change in resizing, anchors, decoding or selection moves them.
TEST(FaceDetectorReference, LabelledPhotosMatchTheStoredFaces) {
  // The labels hold, per photo, a file name and one face with box_xywh, five landmarks and a
  // score.
  std::ifstream in(PELLUCOR_TESTDATA_DIR "/mask_glasses/labels.json");
  const nlohmann::json labels = nlohmann::json::parse(in);
  const ConfigurationOptions options;  // versatile, balanced, smallest face 20
  const std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("detector_reference", std::make_shared<spdlog::sinks::null_sink_mt>());
  FaceDetector detector(options, logger);
  int photos = 0;
  for (const auto& photo : labels["images"]) {
    const std::string file = photo["file"];
    SCOPED_TRACE(file);
    cv::Mat image = cv::imread(PELLUCOR_TESTDATA_DIR "/mask_glasses/" + file, cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    // imread yields BGR order, so the planes are swapped to RGB before detection.
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    std::vector<FaceBoxAndLandmarks> faces;
    ASSERT_EQ(detector.detectFaces(image, faces), SUCCESS);
    ASSERT_FALSE(faces.empty());
    // The widest box is taken; among equal widths max_element returns the first.
    const FaceBoxAndLandmarks& widest = *std::max_element(
        faces.begin(), faces.end(), [](const FaceBoxAndLandmarks& a, const FaceBoxAndLandmarks& b) {
          return a.bottomRight.x - a.topLeft.x < b.bottomRight.x - b.topLeft.x;
        });
    const nlohmann::json& face = photo["face"];
    const nlohmann::json& box = face["box_xywh"];
    // Boxes and landmarks may drift by half a pixel, the score by 0.001.
    EXPECT_NEAR(widest.topLeft.x, box[0].get<float>(), 0.5f);
    EXPECT_NEAR(widest.topLeft.y, box[1].get<float>(), 0.5f);
    EXPECT_NEAR(widest.bottomRight.x - widest.topLeft.x, box[2].get<float>(), 0.5f);
    EXPECT_NEAR(widest.bottomRight.y - widest.topLeft.y, box[3].get<float>(), 0.5f);
    ASSERT_EQ(widest.landmarks.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(widest.landmarks[i].x, face["landmarks5"][i][0].get<float>(), 0.5f) << "landmark " << i;
      EXPECT_NEAR(widest.landmarks[i].y, face["landmarks5"][i][1].get<float>(), 0.5f) << "landmark " << i;
    }
    EXPECT_NEAR(widest.score, face["score"].get<float>(), 1e-3f);
    ++photos;
  }
  // The count makes an empty or shortened label list fail instead of passing with nothing checked.
  EXPECT_EQ(photos, 24);
}

}  // namespace
}  // namespace Pellucor
