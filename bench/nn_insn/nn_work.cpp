// One piece of inference work, repeated a given number of times, for an
// instruction counter to measure from outside (scripts/nn_insn_count.sh runs
// it under qemu-aarch64 with a counting plugin). Loading happens whatever the
// repetition count, so the difference of two runs is the work alone.
//
//   nn_work MODELS_DIR REFERENCE_DIR WORK REPS [--isa NAME] [--upto LAYER]
//   nn_work MODELS_DIR REFERENCE_DIR NETWORK --blobs
//
// WORK is a network (run on its stored reference input, extracting the blobs
// the SDK component reads) or "screening" (the networks of one screening
// frame at the SDK's input sizes). --upto N extracts instead the first
// output of layers 0 .. N (Input layers left out) in the order of the param
// file, so that successive N give the cost of each layer; --blobs lists
// those layers as "type name blob".
// Always one thread.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "net.h"

namespace {

struct Work {
  const char* model;
  const char* input_blob;
  const char* input_file;  // in REFERENCE_DIR/<model>/, or null for a random input
  int c, h, w;
  float lo, hi;  // range of a random input
  std::vector<const char*> outputs;
};

const char* const kFaceOutputs[] = {
    "face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
    "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
    "face_rpn_cls_prob_reshape_stride8",  "face_rpn_bbox_pred_stride8",  "face_rpn_landmark_pred_stride8"};

std::vector<const char*> faceOutputs() {
  return std::vector<const char*>(std::begin(kFaceOutputs), std::end(kFaceOutputs));
}

// The stored reference case of each network.
std::vector<Work> networks() {
  return {
      {"mnet_25_opt", "data", "grace_hopper.input.f32", 3, 480, 409, 0.f, 0.f, faceOutputs()},
      {"mobilefacenet", "data", "grace_hopper_chip.input.f32", 3, 112, 112, 0.f, 0.f, {"fc1"}},
      {"fl", "data", "grace_hopper_chip.input.f32", 3, 112, 112, 0.f, 0.f, {"bn6_3"}},
      {"blink", "/input_31", "grace_hopper_eye.input.f32", 1, 26, 34, 0.f, 0.f, {"activation1"}},
      {"spoof", "input", "grace_hopper.input.f32", 3, 256, 256, 0.f, 0.f, {"258"}},
      {"mobilenetv2_yolov3", "data", "bicycle_dog_truck.input.f32", 3, 352, 480, 0.f, 0.f, {"detection_out"}},
      {"body_pose", "data", "woman_with_dog.input.f32", 3, 256, 192, 0.f, 0.f, {"conv7_fwd"}},
      {"mask", "data", "chip.input.f32", 1, 56, 112, 0.f, 0.f, {"hybridsequential0_dense1_fwd"}},
      {"glasses", "data", "chip.input.f32", 1, 50, 112, 0.f, 0.f, {"hybridsequential0_dense1_fwd"}},
  };
}

// The networks one screening frame runs (a 640 x 360 frame: the detector
// at 256 x 144, then the mask and glasses classifiers on the face's bands).
std::vector<Work> screening() {
  return {
      {"mnet_25_opt", "data", nullptr, 3, 144, 256, 0.f, 255.f, faceOutputs()},
      {"mask", "data", nullptr, 1, 56, 112, -2.f, 2.f, {"hybridsequential0_dense1_fwd"}},
      {"glasses", "data", nullptr, 1, 50, 112, -2.f, 2.f, {"hybridsequential0_dense1_fwd"}},
  };
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Loaded {
  Work work;
  std::unique_ptr<ncnn::Net> net;
  ncnn::Mat input;
};

bool load(const Work& w, const std::string& models, const std::string& reference, Loaded* out) {
  const std::string base = models + "/" + w.model;
  std::vector<char> param = readFile(base + ".param");
  std::vector<char> bin = readFile(base + ".bin");
  out->work = w;
  out->net = std::make_unique<ncnn::Net>();
  out->net->opt.num_threads = 1;
  if (param.empty() || out->net->load_param_mem(param.data(), param.size()) != 0 ||
      out->net->load_model(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()) == 0) {
    std::fprintf(stderr, "cannot load %s\n", base.c_str());
    return false;
  }
  out->input = ncnn::Mat(w.w, w.h, w.c);
  const size_t plane = static_cast<size_t>(w.w) * w.h;
  if (w.input_file != nullptr) {
    const std::string path = reference + "/" + w.model + "/" + w.input_file;
    std::vector<char> bytes = readFile(path);
    if (bytes.size() != plane * w.c * sizeof(float)) {
      std::fprintf(stderr, "%s does not hold a %dx%dx%d input\n", path.c_str(), w.c, w.h, w.w);
      return false;
    }
    for (int q = 0; q < w.c; q++)
      std::memcpy(out->input.channel(q).data, bytes.data() + q * plane * sizeof(float),
                  plane * sizeof(float));
  } else {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(w.lo, w.hi);
    for (int q = 0; q < w.c; q++) {
      float* p = out->input.channel(q);
      for (size_t i = 0; i < plane; i++) p[i] = dist(rng);
    }
  }
  return true;
}

// With `upto` set, the outputs of the layers up to that one in file order,
// each extracted in turn: each layer then runs exactly once between one
// count and the next.
bool run(const Loaded& l, const std::vector<std::string>* upto) {
  ncnn::Extractor ex = l.net->create_extractor();
  ex.set_num_threads(1);
  ex.set_light_mode(true);
  ex.input(l.work.input_blob, l.input);
  ncnn::Mat out;
  if (upto != nullptr) {
    for (const std::string& name : *upto)
      if (ex.extract(name.c_str(), out) != 0) return false;
    return true;
  }
  for (const char* name : l.work.outputs)
    if (ex.extract(name, out) != 0) return false;
  return true;
}

struct LayerBlob {
  std::string type, name, blob;
};

// The first output blob of every layer but the inputs, in file order.
std::vector<LayerBlob> layerBlobs(const std::string& models, const std::string& model) {
  const std::vector<char> bytes = readFile(models + "/" + model + ".param");
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::getline(text, line);  // magic
  std::getline(text, line);  // counts
  std::vector<LayerBlob> layers;
  while (std::getline(text, line)) {
    std::istringstream f(line);
    LayerBlob l;
    int bottoms = 0, tops = 0;
    if (!(f >> l.type >> l.name >> bottoms >> tops) || l.type == "Input" || tops < 1) continue;
    for (int i = 0; i <= bottoms; i++) f >> l.blob;
    layers.push_back(l);
  }
  return layers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s MODELS_DIR REFERENCE_DIR WORK REPS [--isa NAME] [--upto LAYER]\n"
                 "       %s MODELS_DIR REFERENCE_DIR NETWORK --blobs\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string models = argv[1], reference = argv[2], work = argv[3];
  if (std::strcmp(argv[4], "--blobs") == 0) {
    for (const LayerBlob& l : layerBlobs(models, work))
      std::printf("%s %s %s\n", l.type.c_str(), l.name.c_str(), l.blob.c_str());
    return 0;
  }
  const int reps = std::atoi(argv[4]);
  int upto_layer = -1;
  for (int i = 5; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--isa") == 0 && !ncnn::kernels::forceIsa(argv[i + 1])) {
      std::fprintf(stderr, "%s kernels do not run here\n", argv[i + 1]);
      return 2;
    }
    if (std::strcmp(argv[i], "--upto") == 0) upto_layer = std::atoi(argv[i + 1]);
  }
  std::vector<std::string> upto;
  if (upto_layer >= 0) {
    const std::vector<LayerBlob> layers = layerBlobs(models, work);
    for (int i = 0; i <= upto_layer && i < static_cast<int>(layers.size()); i++)
      upto.push_back(layers[static_cast<size_t>(i)].blob);
  }
  std::vector<Work> chosen;
  if (work == "screening") chosen = screening();
  for (const Work& w : networks())
    if (work == w.model) chosen.push_back(w);
  if (chosen.empty()) {
    std::fprintf(stderr, "no work named %s\n", work.c_str());
    return 2;
  }
  std::vector<Loaded> loaded(chosen.size());
  for (size_t i = 0; i < chosen.size(); i++)
    if (!load(chosen[i], models, reference, &loaded[i])) return 1;
  for (int r = 0; r < reps; r++)
    for (const Loaded& l : loaded)
      if (!run(l, upto_layer >= 0 ? &upto : nullptr)) {
        std::fprintf(stderr, "%s: extraction failed\n", l.work.model);
        return 1;
      }
  return 0;
}
