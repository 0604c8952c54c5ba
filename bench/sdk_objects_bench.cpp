// detectObjects on a 640 x 360 RGB frame and estimatePose for one person of it, each beside
// its bare network on the same input and thread count, so the components' own overhead
// (resizing, normalising, reading the output, the person crop and its JPEG) reads directly
// as the ratio of the two.
//
//   sdk_objects_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//
// Like the operation it times, it writes "tmp.jpg" into the working directory.
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "body_pose/pose_estimator.h"
#include "embedded_models.h"
#include "net.h"
#include "objects/object_detector.h"
#include "padded_roi.h"
#include "qz_sdk.h"
#include "util/thread_count.h"
#include "util/zip/zip_archive.h"

namespace {

// Two people standing side by side, scaled to a camera frame, in RGB order.
cv::Mat frame() {
  cv::Mat photo = cv::imread(std::string(PELLUCOR_TESTDATA_DIR) + "/images/obama_biden_side_by_side.jpg",
                             cv::IMREAD_COLOR);
  cv::Mat rgb(360, 640, CV_8UC3, cv::Scalar(110, 100, 90));
  if (!photo.empty()) {
    cv::resize(photo, rgb, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
  }
  return rgb;
}

Pellucor::ConfigurationOptions options() {
  Pellucor::ConfigurationOptions o;
  o.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  return o;
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The first person box the detector finds in the frame.
Pellucor::BoundingBox firstPerson(Pellucor::SDK& sdk, const cv::Mat& image) {
  sdk.setImage(image.data, 640, 360, Pellucor::RGB, 0);
  std::vector<Pellucor::BoundingBox> boxes;
  sdk.detectObjects(boxes);
  for (const auto& box : boxes) {
    if (box.label == Pellucor::PERSON) return box;
  }
  return Pellucor::BoundingBox{Pellucor::PERSON, 1.0f, {200.0f, 20.0f}, 160.0f, 330.0f};
}

void BM_DetectObjects(benchmark::State& state) {
  const cv::Mat image = frame();
  Pellucor::SDK sdk(options());
  sdk.setImage(image.data, 640, 360, Pellucor::RGB, 0);
  std::vector<Pellucor::BoundingBox> boxes;
  sdk.detectObjects(boxes);  // creates the detector outside the timing
  for (auto _ : state) {
    sdk.detectObjects(boxes);
    benchmark::DoNotOptimize(boxes.data());
  }
  state.counters["boxes"] = static_cast<double>(boxes.size());
}
BENCHMARK(BM_DetectObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

void BM_ObjectNetworkAlone(benchmark::State& state) {
  const cv::Mat image = frame();
  ncnn::Net net;
  net.load_param_mem(reinterpret_cast<const char*>(mobilenetv2_yolov3_param), mobilenetv2_yolov3_param_len);
  net.load_model(mobilenetv2_yolov3_bin, mobilenetv2_yolov3_bin_len);
  const cv::Size size = Pellucor::ObjectDetector::inputSize(640, 360, 0);
  const ncnn::Mat input = Pellucor::ObjectDetector::prepareInput(image, size);
  const int threads = static_cast<int>(Pellucor::inferenceThreadCount(4));
  for (auto _ : state) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    ex.set_light_mode(true);
    ex.input("data", input);
    ncnn::Mat out;
    ex.extract("detection_out", out);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_ObjectNetworkAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

void BM_EstimatePoseOnePerson(benchmark::State& state) {
  const cv::Mat image = frame();
  Pellucor::SDK sdk(options());
  const std::vector<Pellucor::BoundingBox> objects = {firstPerson(sdk, image)};
  std::vector<std::vector<Pellucor::Landmark>> poses;
  sdk.estimatePose(objects, poses);  // creates the estimator outside the timing
  for (auto _ : state) {
    sdk.estimatePose(objects, poses);
    benchmark::DoNotOptimize(poses.data());
  }
}
BENCHMARK(BM_EstimatePoseOnePerson)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

void BM_PoseNetworkAlone(benchmark::State& state) {
  const cv::Mat image = frame();
  Pellucor::ZipArchive archive(Pellucor::PoseEstimator::modelFileName(options()));
  std::vector<unsigned char> param = archive.extract("model.qz");
  param.push_back('\0');
  const std::vector<unsigned char> weights = archive.extract("data.qz");
  ncnn::Net net;
  net.load_param_mem(reinterpret_cast<const char*>(param.data()), param.size());
  net.load_model(weights.data(), weights.size());
  // The person crop of the SDK operation, as the network sees it.
  Pellucor::SDK sdk(options());
  const Pellucor::BoundingBox box = firstPerson(sdk, image);
  const float d = static_cast<float>(static_cast<double>(box.width) * 0.3);
  const cv::Mat crop = getPaddedROI(image, static_cast<int>(box.topLeft.x - d),
                                    static_cast<int>(box.topLeft.y - d), static_cast<int>(box.width + 2 * d),
                                    static_cast<int>(box.height + 2 * d), cv::Scalar(255, 255, 255))
                           .clone();
  const ncnn::Mat input = Pellucor::PoseEstimator::prepareInput(crop);
  const int threads = static_cast<int>(Pellucor::inferenceThreadCount(8));
  for (auto _ : state) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    ex.input("data", input);
    ncnn::Mat out;
    ex.extract("conv7_fwd", out);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_PoseNetworkAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

// The person crop's "tmp.jpg", which estimatePose writes for every person: the part of its
// time that is neither the network nor the crop.
void BM_PersonCropJpegAlone(benchmark::State& state) {
  const cv::Mat image = frame();
  Pellucor::SDK sdk(options());
  const Pellucor::BoundingBox box = firstPerson(sdk, image);
  const float d = static_cast<float>(static_cast<double>(box.width) * 0.3);
  const cv::Mat crop = getPaddedROI(image, static_cast<int>(box.topLeft.x - d),
                                    static_cast<int>(box.topLeft.y - d), static_cast<int>(box.width + 2 * d),
                                    static_cast<int>(box.height + 2 * d), cv::Scalar(255, 255, 255))
                           .clone();
  for (auto _ : state) {
    cv::Mat bgr;
    cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
    benchmark::DoNotOptimize(cv::imwrite("tmp.jpg", bgr));
  }
  state.counters["width"] = crop.cols;
  state.counters["height"] = crop.rows;
}
BENCHMARK(BM_PersonCropJpegAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
