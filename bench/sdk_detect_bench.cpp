// detectLargestFace on a 640 x 360 RGB camera frame at the screening options
// (smallestFaceHeight 40, analysed at 256 x 144), beside the bare network on the same input,
// so the detector's own overhead reads directly as the ratio of the two.
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "net.h"
#include "qz_sdk.h"
#include "util/thread_count.h"

namespace {

// A portrait placed into the middle of an otherwise plain frame, in RGB order.
cv::Mat screeningFrame() {
  cv::Mat portrait =
      cv::imread(std::string(PELLUCOR_TESTDATA_DIR) + "/images/grace_hopper.jpg", cv::IMREAD_COLOR);
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(90, 100, 110));
  if (!portrait.empty()) {
    cv::Mat small;
    cv::resize(portrait, small, cv::Size(256, 300), 0, 0, cv::INTER_AREA);
    small.copyTo(frame(cv::Rect(192, 30, 256, 300)));
  }
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// On a shared machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_DetectLargestFace(benchmark::State& state) {
  cv::Mat frame = screeningFrame();
  Pellucor::ConfigurationOptions options;
  options.smallestFaceHeight = 40;
  Pellucor::SDK sdk(options);
  Pellucor::FaceBoxAndLandmarks face;
  bool found = false;
  sdk.setImage(frame.data, 640, 360, Pellucor::RGB, 0);
  sdk.detectLargestFace(face, found);  // creates the detector outside the timing
  for (auto _ : state) {
    sdk.setImage(frame.data, 640, 360, Pellucor::RGB, 0);
    benchmark::DoNotOptimize(sdk.detectLargestFace(face, found));
  }
  state.counters["found"] = found ? 1 : 0;
}
BENCHMARK(BM_DetectLargestFace)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

void BM_DetectorNetworkAlone(benchmark::State& state) {
  cv::Mat frame = screeningFrame();
  ncnn::Net net;
  net.load_param_mem(reinterpret_cast<const char*>(mnet_25_opt_param), mnet_25_opt_param_len);
  net.load_model(mnet_25_opt_bin, mnet_25_opt_bin_len);
  const int threads = static_cast<int>(Pellucor::inferenceThreadCount(8));
  const ncnn::Mat input = ncnn::Mat::from_pixels_resize(frame.data, ncnn::Mat::PIXEL_RGB, 640, 360, 256, 144);
  static const char* kOutputs[] = {
      "face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
      "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
      "face_rpn_cls_prob_reshape_stride8",  "face_rpn_bbox_pred_stride8",  "face_rpn_landmark_pred_stride8"};
  for (auto _ : state) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    ex.input("data", input);
    for (const char* name : kOutputs) {
      ncnn::Mat out;
      ex.extract(name, out);
      benchmark::DoNotOptimize(out.data);
    }
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_DetectorNetworkAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
