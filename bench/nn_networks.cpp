// Times one inference of each network at the size its SDK component uses,
// with 1, 4 and 8 threads, light mode on as in the SDK.
//
//   bench_nn [--isa=sse2|avx2|avx512|neon] --benchmark_repetitions=10
//            --benchmark_report_aggregates_only=true
//            --benchmark_enable_random_interleaving=true
//
// --isa picks the kernel variant (by default the best the CPU runs), so that
// each can be measured on a machine that runs several.
// Interleaving the repetitions of all cases keeps a drift in the machine's
// speed from favouring whichever case happens to run first.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernels/kernels.h"
#include "net.h"

namespace {

struct Network {
  const char* model;
  const char* input;
  const char* output;
  int c, h, w;
  float lo, hi;  // range of the input values
};

const Network kNetworks[] = {
    {"mnet_25_opt", "data", "face_rpn_landmark_pred_stride8", 3, 144, 256, 0.f, 255.f},
    {"mobilefacenet", "data", "fc1", 3, 112, 112, 0.f, 255.f},
    {"fl", "data", "bn6_3", 3, 112, 112, -1.f, 1.f},
    {"mobilenetv2_yolov3", "data", "detection_out", 3, 288, 512, -1.f, 1.f},
    {"spoof", "input", "258", 3, 256, 256, -5.f, 5.f},
    {"body_pose", "data", "conv7_fwd", 3, 256, 192, -0.5f, 0.5f},
    {"blink", "/input_31", "activation1", 1, 26, 34, 0.f, 1.f},
    {"mask", "data", "hybridsequential0_dense1_fwd", 1, 56, 112, -2.f, 2.f},
    {"glasses", "data", "hybridsequential0_dense1_fwd", 1, 50, 112, -2.f, 2.f},
};

// The extra outputs mnet_25_opt's detector reads besides the timed one.
const char* const kFaceOutputs[] = {
    "face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
    "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
    "face_rpn_cls_prob_reshape_stride8",  "face_rpn_bbox_pred_stride8"};

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One loaded network per model for the whole program, as an SDK component
// keeps it; null when it does not load.
ncnn::Net* loadedNetwork(const Network& n) {
  static std::map<std::string, std::unique_ptr<ncnn::Net>> nets;
  auto it = nets.find(n.model);
  if (it != nets.end()) return it->second.get();
  const std::string dir = std::string(PELLUCOR_MODELS_DIR) + "/";
  std::vector<char> param = readFile(dir + n.model + ".param");
  std::vector<char> bin = readFile(dir + n.model + ".bin");
  auto net = std::make_unique<ncnn::Net>();
  if (net->load_param_mem(param.data(), param.size()) != 0 ||
      net->load_model(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()) == 0)
    net.reset();
  return (nets[n.model] = std::move(net)).get();
}

void runNetwork(benchmark::State& state, const Network& n) {
  ncnn::Net* loaded = loadedNetwork(n);
  if (loaded == nullptr) {
    state.SkipWithError("cannot load the network");
    return;
  }
  ncnn::Net& net = *loaded;
  ncnn::Mat input(n.w, n.h, n.c);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(n.lo, n.hi);
  for (int q = 0; q < n.c; q++) {
    float* p = input.channel(q);
    for (int i = 0; i < n.w * n.h; i++) p[i] = dist(rng);
  }
  const bool face = std::string(n.model) == "mnet_25_opt";
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    ex.set_light_mode(true);
    ex.input(n.input, input);
    ncnn::Mat out;
    if (face)
      for (const char* name : kFaceOutputs) ex.extract(name, out);
    if (ex.extract(n.output, out) != 0) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(out.data);
  }
}

int registerAll() {
  for (const Network& n : kNetworks)
    benchmark::RegisterBenchmark((std::string("nn/") + n.model).c_str(),
                                 [&n](benchmark::State& s) { runNetwork(s, n); })
        ->Arg(1)
        ->Arg(4)
        ->Arg(8)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->UseRealTime();
  return 0;
}

const int registered = registerAll();

}  // namespace

int main(int argc, char** argv) {
  // Taken out before the benchmark library sees the arguments: it rejects
  // flags it does not know. Layers take the variant as they load, which is
  // on first use, after this.
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--isa=", 6) == 0) {
      if (!ncnn::kernels::forceIsa(argv[i] + 6)) {
        std::fprintf(stderr, "%s kernels do not run on this CPU\n", argv[i] + 6);
        return 2;
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
