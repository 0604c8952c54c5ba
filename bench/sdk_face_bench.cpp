// The SDK calls of one screening-loop iteration on a 640 x 360 RGB frame holding one face:
// image intake, the widest face, mask, glasses, the aligned chip and the head orientation;
// and each step alone.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qz_sdk.h"

namespace {

// The portrait scaled to the frame's height and set into a grey 640 x 360 frame, RGB.
std::vector<std::uint8_t> screeningFrame() {
  cv::Mat portrait = cv::imread(PELLUCOR_TESTDATA_DIR "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  if (portrait.empty()) std::abort();
  cv::Mat scaled;
  cv::resize(portrait, scaled, cv::Size(portrait.cols * 360 / portrait.rows, 360), 0, 0, cv::INTER_AREA);
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(100, 100, 100));
  scaled.copyTo(frame(cv::Rect((640 - scaled.cols) / 2, 0, scaled.cols, 360)));
  cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
  return std::vector<std::uint8_t>(frame.data, frame.data + frame.total() * 3);
}

// As the screening program makes its instance: the stored default smallest face height
// (40), all other options at their defaults.
Pellucor::ConfigurationOptions screeningOptions() {
  Pellucor::ConfigurationOptions options;
  options.smallestFaceHeight = 40;
  return options;
}

struct Fixture {
  Fixture() : frame(screeningFrame()), sdk(screeningOptions()) {
    sdk.setImage(frame.data(), 640, 360, Pellucor::RGB, 0);
    bool found = false;
    sdk.detectLargestFace(face, found);
    if (!found) std::abort();
    // The first call of each kind creates its component; keep that out of the timings.
    Pellucor::MaskLabel mask;
    float score;
    sdk.detectMask(face, mask, score);
    Pellucor::GlassesLabel glasses;
    sdk.detectGlasses(face, glasses);
  }
  std::vector<std::uint8_t> frame;
  Pellucor::SDK sdk;
  Pellucor::FaceBoxAndLandmarks face;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ScreeningFrame(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::uint8_t> chip(112 * 112 * 3);
  for (auto _ : state) {
    f.sdk.setImage(f.frame.data(), 640, 360, Pellucor::RGB, 0);
    Pellucor::FaceBoxAndLandmarks face;
    bool found = false;
    f.sdk.detectLargestFace(face, found);
    if (!found) state.SkipWithError("no face");
    Pellucor::MaskLabel mask;
    float score;
    f.sdk.detectMask(face, mask, score);
    Pellucor::GlassesLabel glasses;
    f.sdk.detectGlasses(face, glasses);
    f.sdk.extractAlignedFace(face, chip.data(), 0, 0, 0, 0, 1.0f);
    float yaw, pitch, roll;
    f.sdk.estimateHeadOrientation(face, yaw, pitch, roll);
    benchmark::DoNotOptimize(chip.data());
  }
}
BENCHMARK(BM_ScreeningFrame)->Unit(benchmark::kMillisecond);

void BM_DetectLargestFace(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Pellucor::FaceBoxAndLandmarks face;
    bool found = false;
    f.sdk.detectLargestFace(face, found);
    benchmark::DoNotOptimize(face.score);
  }
}
BENCHMARK(BM_DetectLargestFace)->Unit(benchmark::kMillisecond);

void BM_DetectMask(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Pellucor::MaskLabel mask;
    float score;
    f.sdk.detectMask(f.face, mask, score);
    benchmark::DoNotOptimize(score);
  }
}
BENCHMARK(BM_DetectMask)->Unit(benchmark::kMicrosecond);

void BM_DetectGlasses(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Pellucor::GlassesLabel glasses;
    f.sdk.detectGlasses(f.face, glasses);
    benchmark::DoNotOptimize(glasses);
  }
}
BENCHMARK(BM_DetectGlasses)->Unit(benchmark::kMicrosecond);

void BM_ExtractAlignedFace(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::uint8_t> chip(112 * 112 * 3);
  for (auto _ : state) {
    f.sdk.extractAlignedFace(f.face, chip.data(), 0, 0, 0, 0, 1.0f);
    benchmark::DoNotOptimize(chip.data());
  }
}
BENCHMARK(BM_ExtractAlignedFace)->Unit(benchmark::kMicrosecond);

void BM_EstimateHeadOrientation(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    float yaw, pitch, roll;
    f.sdk.estimateHeadOrientation(f.face, yaw, pitch, roll);
    benchmark::DoNotOptimize(yaw);
  }
}
BENCHMARK(BM_EstimateHeadOrientation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
