// getFaceLandmarks on a detected face, detectBlink on a 640 x 360 frame with one face and
// detectSpoof on a 256 x 256 image, each beside the bare networks it runs (and, for the
// blink check, the face detection it runs first), so the operations' own work (crops,
// resizes, the warp) reads as the difference:
//
//   getFaceLandmarks  vs  fl
//   detectBlink       vs  detectFaces (default options) + fl + 2 x blink
//   detectSpoof       vs  spoof
//
//   sdk_landmarks_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//                       --benchmark_enable_random_interleaving=true
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "mask_glasses/band_classifier.h"
#include "net.h"
#include "qz_sdk.h"

namespace {

// The portrait scaled to the frame's height and set into a grey 640 x 360 frame, RGB.
cv::Mat screeningFrame() {
  cv::Mat portrait = cv::imread(PELLUCOR_TESTDATA_DIR "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  if (portrait.empty()) std::abort();
  cv::Mat scaled;
  cv::resize(portrait, scaled, cv::Size(portrait.cols * 360 / portrait.rows, 360), 0, 0, cv::INTER_AREA);
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(100, 100, 100));
  scaled.copyTo(frame(cv::Rect((640 - scaled.cols) / 2, 0, scaled.cols, 360)));
  cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
  return frame;
}

// The portrait resized to the spoof network's input, RGB.
cv::Mat spoofImage() {
  cv::Mat portrait = cv::imread(PELLUCOR_TESTDATA_DIR "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  if (portrait.empty()) std::abort();
  cv::Mat image;
  cv::resize(portrait, image, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  return image;
}

// On a shared machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The blink and spoof components' thread rule.
int componentThreads() { return Pellucor::classifierThreadCount(); }

struct Fixture {
  Fixture() : frame(screeningFrame()), square(spoofImage()) {
    sdk.setImage(frame.data, 640, 360, Pellucor::RGB, 0);
    bool found = false;
    sdk.detectLargestFace(face, found);
    if (!found) std::abort();
    // The first call of each kind creates its component; keep that out of the timings.
    std::vector<Pellucor::Point<int>> points;
    float b, a, score;
    Pellucor::SpoofLabel label;
    if (sdk.getFaceLandmarks(face, points) != Pellucor::SUCCESS || sdk.detectBlink(b, a) != Pellucor::SUCCESS)
      std::abort();
    spoofSdk.setImage(square.data, 256, 256, Pellucor::RGB, 0);
    if (spoofSdk.detectSpoof(label, score, 0.5f) != Pellucor::SUCCESS) std::abort();
  }
  cv::Mat frame;
  cv::Mat square;
  Pellucor::SDK sdk;
  Pellucor::SDK spoofSdk;
  Pellucor::FaceBoxAndLandmarks face;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

ncnn::Net* network(const unsigned char* param, std::uint32_t paramLength, const unsigned char* weights,
                   std::uint32_t weightLength) {
  auto* net = new ncnn::Net;  // kept for the program's life, as a component keeps it
  net->load_param_mem(reinterpret_cast<const char*>(param), paramLength);
  net->load_model(weights, weightLength);
  return net;
}

ncnn::Mat randomInput(int w, int h, int c, float lo, float hi) {
  ncnn::Mat input(w, h, c);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int q = 0; q < c; ++q) {
    float* p = input.channel(q);
    for (int i = 0; i < w * h; ++i) p[i] = dist(rng);
  }
  return input;
}

// threads 0: the runtime's default, as the landmark component leaves it.
void runNetwork(benchmark::State& state, const ncnn::Net& net, const char* in, const char* out,
                const ncnn::Mat& input, int threads) {
  for (auto _ : state) {
    ncnn::Extractor ex = net.create_extractor();
    if (threads > 0) {
      ex.set_num_threads(threads);
      ex.set_light_mode(true);
    }
    ex.input(in, input);
    ncnn::Mat output;
    if (ex.extract(out, output) != 0) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(output.data);
  }
}

void BM_GetFaceLandmarks(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<Pellucor::Point<int>> points;
  for (auto _ : state) {
    points.clear();
    benchmark::DoNotOptimize(f.sdk.getFaceLandmarks(f.face, points));
  }
  state.counters["faceWidth"] = f.face.bottomRight.x - f.face.topLeft.x;
}

void BM_LandmarkNetwork(benchmark::State& state) {
  static ncnn::Net* net = network(fl_param, fl_param_len, fl_bin, fl_bin_len);
  runNetwork(state, *net, "data", "bn6_3", randomInput(112, 112, 3, -1.0f, 1.0f), 0);
}

void BM_DetectBlink(benchmark::State& state) {
  Fixture& f = fixture();
  float b = 0, a = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.sdk.detectBlink(b, a));
  state.counters["scoreB"] = b;
  state.counters["scoreA"] = a;
}

// The face detection the blink check runs: the default options' detector on the frame.
void BM_DetectFacesDefaultOptions(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<Pellucor::FaceBoxAndLandmarks> faces;
  for (auto _ : state) benchmark::DoNotOptimize(f.sdk.detectFaces(faces));
  state.counters["faces"] = static_cast<double>(faces.size());
}

void BM_BlinkNetwork(benchmark::State& state) {
  static ncnn::Net* net = network(blink_param, blink_param_len, blink_bin, blink_bin_len);
  runNetwork(state, *net, "/input_31", "activation1", randomInput(34, 26, 1, 0.0f, 1.0f), componentThreads());
}

void BM_DetectSpoof(benchmark::State& state) {
  Fixture& f = fixture();
  Pellucor::SpoofLabel label;
  float score = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.spoofSdk.detectSpoof(label, score, 0.5f));
  state.counters["score"] = score;
}

void BM_SpoofNetwork(benchmark::State& state) {
  static ncnn::Net* net = network(spoof_param, spoof_param_len, spoof_bin, spoof_bin_len);
  runNetwork(state, *net, "input", "258", randomInput(256, 256, 3, -5.0f, 5.0f), componentThreads());
}

#define PELLUCOR_TIMED(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->ComputeStatistics("min", fastest)

PELLUCOR_TIMED(BM_GetFaceLandmarks);
PELLUCOR_TIMED(BM_LandmarkNetwork);
PELLUCOR_TIMED(BM_DetectBlink);
PELLUCOR_TIMED(BM_DetectFacesDefaultOptions);
PELLUCOR_TIMED(BM_BlinkNetwork);
PELLUCOR_TIMED(BM_DetectSpoof);
PELLUCOR_TIMED(BM_SpoofNetwork);

}  // namespace

BENCHMARK_MAIN();
