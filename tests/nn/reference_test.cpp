// Every network in the models folder against the blobs an independent
// implementation computed from the same inputs.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernels/kernels.h"
#include "net.h"
#include "net_fixture.h"

namespace {

const std::string kReference = std::string(PELLUCOR_TESTDATA_DIR) + "/nn_reference/";
const std::string kModels = std::string(PELLUCOR_MODELS_DIR) + "/";

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> readFloats(const std::string& path) {
  std::vector<char> bytes = readFile(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

ncnn::Mat toMat(const std::vector<float>& values, int c, int h, int w) {
  ncnn::Mat m(w, h, c);
  for (int q = 0; q < c; q++)
    std::memcpy(m.channel(q).data, values.data() + static_cast<size_t>(q) * w * h, sizeof(float) * w * h);
  return m;
}

// Largest difference relative to the reference blob's largest magnitude.
double relativeError(const ncnn::Mat& got, const std::vector<float>& want) {
  double max_ref = 0.0, max_diff = 0.0;
  size_t plane = static_cast<size_t>(got.w) * got.h;
  for (int q = 0; q < got.c; q++) {
    const float* p = got.channel(q);
    for (size_t i = 0; i < plane; i++) {
      double r = want[q * plane + i];
      max_ref = std::max(max_ref, std::fabs(r));
      max_diff = std::max(max_diff, std::fabs(p[i] - r));
    }
  }
  return max_ref > 0 ? max_diff / max_ref : max_diff;
}

struct Case {
  std::string model;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.model << "/" << c.name; }

std::vector<Case> allCases() {
  std::vector<Case> cases;
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(std::ifstream(kReference + "manifest.json"));
  for (auto& [model, spec] : manifest.items())
    for (auto& [name, c] : spec["cases"].items()) cases.push_back({model, name});
  return cases;
}

class ReferenceTest : public ::testing::TestWithParam<std::tuple<Case, std::string>> {};

TEST_P(ReferenceTest, EveryStoredBlobAgrees) {
  const Case& tc = std::get<0>(GetParam());
  const std::string& isa = std::get<1>(GetParam());
  if (!ncnn::kernels::forceIsa(isa.c_str())) GTEST_SKIP() << isa << " kernels do not run on this CPU";
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(std::ifstream(kReference + "manifest.json"));
  const nlohmann::ordered_json& spec = manifest[tc.model]["cases"][tc.name];
  const std::string dir = kReference + tc.model + "/";

  std::vector<char> param = readFile(kModels + tc.model + ".param");
  std::vector<char> bin = readFile(kModels + tc.model + ".bin");
  ASSERT_FALSE(param.empty());
  ncnn::Net net;
  ASSERT_EQ(net.load_param_mem(param.data(), param.size()), 0);
  ASSERT_EQ(net.load_model(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()),
            static_cast<int>(bin.size()));
  ncnn::kernels::forceIsa(nullptr);

  const nlohmann::ordered_json& in = spec["input"];
  ncnn::Mat input = toMat(readFloats(dir + in["file"].get<std::string>()), in["c"], in["h"], in["w"]);

  // Every intermediate is extracted, so nothing may be released on the way.
  ncnn::Extractor ex = net.create_extractor();
  ex.set_light_mode(false);
  ex.set_num_threads(4);
  ASSERT_EQ(ex.input(spec["input_blob"].get<std::string>().c_str(), input), 0);
  double worst = 0.0;
  std::string worst_blob;
  for (auto& [blob, out] : spec["outputs"].items()) {
    SCOPED_TRACE(tc.model + "/" + tc.name + " blob " + blob);
    ncnn::Mat got;
    ASSERT_EQ(ex.extract(blob.c_str(), got), 0);
    if (out.contains("dims")) {
      EXPECT_EQ(got.dims, out["dims"].get<int>());
    }
    ASSERT_EQ(got.c, out["c"].get<int>());
    ASSERT_EQ(got.h, out["h"].get<int>());
    ASSERT_EQ(got.w, out["w"].get<int>());
    std::vector<float> want = readFloats(dir + out["file"].get<std::string>());
    ASSERT_EQ(want.size(), static_cast<size_t>(got.c) * got.h * got.w);
    double error = relativeError(got, want);
    EXPECT_LT(error, 1e-3);
    if (error >= worst) {
      worst = error;
      worst_blob = blob;
    }
  }
  std::printf("%s/%s: %zu blobs, worst relative error %.2e at %s\n", tc.model.c_str(), tc.name.c_str(),
              spec["outputs"].size(), worst, worst_blob.c_str());
}

// The extractor picks threads, fused chains and bands of rows by measured
// time, so the same input must give the same bits whichever it takes: a run
// on one thread (chains and bands), then runs on four, through the ones it
// measures to the first one on a team, against the first.
// The realistic case of every network, which extracts only what the SDK
// reads and so runs every fused path.
// The case's network into net and its stored input into input.
void loadCase(const Case& tc, const nlohmann::ordered_json& spec, ncnn::Net& net, ncnn::Mat& input) {
  std::vector<char> param = readFile(kModels + tc.model + ".param");
  std::vector<char> bin = readFile(kModels + tc.model + ".bin");
  ASSERT_EQ(net.load_param_mem(param.data(), param.size()), 0);
  ASSERT_GT(net.load_model(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()), 0);
  const nlohmann::ordered_json& in = spec["input"];
  input = toMat(readFloats(kReference + tc.model + "/" + in["file"].get<std::string>()), in["c"], in["h"],
                in["w"]);
}

std::vector<Case> realisticCases() {
  std::vector<Case> cases;
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(std::ifstream(kReference + "manifest.json"));
  for (auto& [model, spec] : manifest.items()) cases.push_back({model, spec["cases"].begin().key()});
  return cases;
}

class RepeatedRunTest : public ::testing::TestWithParam<std::tuple<Case, std::string>> {};

TEST_P(RepeatedRunTest, GivesTheSameBits) {
  const Case& tc = std::get<0>(GetParam());
  const std::string& isa = std::get<1>(GetParam());
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(std::ifstream(kReference + "manifest.json"));
  if (!ncnn::kernels::forceIsa(isa.c_str())) GTEST_SKIP() << isa << " kernels do not run on this CPU";
  struct Restore {
    ~Restore() { ncnn::kernels::forceIsa(nullptr); }
  } restore;
  const nlohmann::ordered_json& spec = manifest[tc.model]["cases"][tc.name];
  ncnn::Net net;
  ncnn::Mat input;
  ASSERT_NO_FATAL_FAILURE(loadCase(tc, spec, net, input));
  std::vector<std::vector<float>> first;
  for (int run = 0; run < 5; run++) {
    const int threads = run == 0 ? 1 : 4;
    ncnn::Extractor ex = net.create_extractor();
    ex.set_light_mode(true);
    ex.set_num_threads(threads);
    ASSERT_EQ(ex.input(spec["input_blob"].get<std::string>().c_str(), input), 0);
    size_t k = 0;
    for (auto& [blob, out] : spec["outputs"].items()) {
      ncnn::Mat got;
      // A blob the realistic case names before one it reads needs its own
      // extractor (see LightModeAgreesInGraphOrder); the rest suffice here.
      if (ex.extract(blob.c_str(), got) != 0) continue;
      std::vector<float> values;
      for (int q = 0; q < got.c; q++) {
        const float* p = got.channel(q);
        values.insert(values.end(), p, p + static_cast<size_t>(got.w) * got.h);
      }
      if (run == 0) {
        first.push_back(values);
      } else {
        ASSERT_LT(k, first.size());
        EXPECT_EQ(std::memcmp(values.data(), first[k].data(), values.size() * sizeof(float)), 0)
            << blob << " on run " << run << " (" << threads << " threads) differs from the first run";
      }
      k++;
    }
  }
}

// Light mode (with its fused element-wise layers) on one and on four
// threads: blobs extracted in graph order, each before its consumers have run.
TEST_P(ReferenceTest, LightModeAgreesInGraphOrder) {
  const Case& tc = std::get<0>(GetParam());
  const std::string& isa = std::get<1>(GetParam());
  if (!ncnn::kernels::forceIsa(isa.c_str())) GTEST_SKIP() << isa << " kernels do not run on this CPU";
  struct Restore {
    ~Restore() { ncnn::kernels::forceIsa(nullptr); }
  } restore;
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(std::ifstream(kReference + "manifest.json"));
  const nlohmann::ordered_json& spec = manifest[tc.model]["cases"][tc.name];
  const std::string dir = kReference + tc.model + "/";
  ncnn::Net net;
  ncnn::Mat input;
  ASSERT_NO_FATAL_FAILURE(loadCase(tc, spec, net, input));
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ncnn::Extractor ex = net.create_extractor();
    ex.set_light_mode(true);
    ex.set_num_threads(threads);
    ASSERT_EQ(ex.input(spec["input_blob"].get<std::string>().c_str(), input), 0);
    // The manifest lists the blobs of a case in the order the graph makes them,
    // except that a realistic case may name an output before the intermediate
    // it also reads; those run on a fresh extractor.
    for (auto& [blob, out] : spec["outputs"].items()) {
      SCOPED_TRACE(tc.model + "/" + tc.name + " blob " + blob);
      ncnn::Mat got;
      if (ex.extract(blob.c_str(), got) != 0) {
        ex = net.create_extractor();
        ex.set_light_mode(true);
        ex.set_num_threads(threads);
        ex.input(spec["input_blob"].get<std::string>().c_str(), input);
        ASSERT_EQ(ex.extract(blob.c_str(), got), 0);
      }
      std::vector<float> want = readFloats(dir + out["file"].get<std::string>());
      ASSERT_EQ(want.size(), static_cast<size_t>(got.c) * got.h * got.w);
      EXPECT_LT(relativeError(got, want), 1e-3);
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, std::string>>& info) {
  std::string n = std::get<0>(info.param).model + "_" + std::get<0>(info.param).name + "_" +
                  (std::get<1>(info.param).empty() ? "native" : std::get<1>(info.param));
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(AllNetworks, ReferenceTest,
                         ::testing::Combine(::testing::ValuesIn(allCases()),
                                            ::testing::ValuesIn(nntest::kKernelVariants)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(AllNetworks, RepeatedRunTest,
                         ::testing::Combine(::testing::ValuesIn(realisticCases()),
                                            ::testing::ValuesIn(nntest::kKernelVariants)),
                         caseName);

}  // namespace
