// InnerProduct against the plain sum, NaN inputs included.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/kernels.h"
#include "layer_fixture.h"
#include "net.h"
#include "net_fixture.h"

namespace {

struct DenseShape {
  int inputs, outputs;
  float zeros;  // share of the inputs that are zero, as after a ReLU
};

class InnerProductTest : public ::testing::TestWithParam<std::tuple<DenseShape, std::string>> {};

TEST_P(InnerProductTest, MatchesThePlainSum) {
  // Inputs past and short of the kernels' vectors; output counts below one
  // block of the packed weights, with whole blocks only, and with rows left
  // over (in groups of four and single); inputs dense, mostly zero and all
  // zero.
  const DenseShape& s = std::get<0>(GetParam());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::uniform_real_distribution<float> coin(0.f, 1.f);
  std::vector<float> weight(static_cast<size_t>(s.inputs) * s.outputs), bias(static_cast<size_t>(s.outputs));
  for (float& v : weight) v = dist(rng);
  for (float& v : bias) v = dist(rng);
  ncnn::Mat input(s.inputs, 1, 1);
  for (int i = 0; i < s.inputs; i++) input[i] = coin(rng) < s.zeros ? 0.f : dist(rng);
  std::vector<float> want;
  for (int o = 0; o < s.outputs; o++) {
    double sum = bias[static_cast<size_t>(o)];
    for (int i = 0; i < s.inputs; i++)
      sum += static_cast<double>(weight[static_cast<size_t>(o) * s.inputs + i]) * input[i];
    want.push_back(static_cast<float>(std::max(sum, 0.0)));
  }
  const std::string layer = "InnerProduct fc 1 1 a out 0=" + std::to_string(s.outputs) +
                            " 1=1 2=" + std::to_string(weight.size()) + " 9=1\n";
  Weights w;
  w.tagged(weight).raw(bias);
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
    GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.w, s.outputs);
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-4), want));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, InnerProductTest,
    ::testing::Combine(::testing::Values(DenseShape{200, 6, 0.f}, DenseShape{67, 9, 0.f},
                                         DenseShape{3, 5, 0.f}, DenseShape{128, 8, 0.f},
                                         DenseShape{130, 1, 0.f}, DenseShape{70, 64, 0.f},
                                         DenseShape{37, 135, 0.f}, DenseShape{1536, 128, 0.7f},
                                         DenseShape{45, 199, 0.5f}, DenseShape{50, 70, 1.f}),
                       ::testing::ValuesIn(nntest::kKernelVariants)));

TEST(InnerProductNanTest, ReachesEveryOutput) {
  // Zero inputs may be skipped; a NaN must not be, whatever its neighbours.
  constexpr int kInputs = 40, kOutputs = 70;
  std::vector<float> weight(static_cast<size_t>(kInputs) * kOutputs, 0.5f);
  ncnn::Mat input(kInputs, 1, 1);
  input.fill(0.f);
  input[17] = std::nanf("");
  Weights w;
  w.tagged(weight);
  const std::string layer = "InnerProduct fc 1 1 a out 0=" + std::to_string(kOutputs) +
                            " 1=0 2=" + std::to_string(weight.size()) + "\n";
  for (const std::string& isa : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(isa.c_str())) continue;
    SCOPED_TRACE("kernels " + isa);
    ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
    ASSERT_EQ(out.w, kOutputs);
    for (int o = 0; o < kOutputs; o++) EXPECT_TRUE(std::isnan(out[o])) << "output " << o;
  }
  ncnn::kernels::forceIsa(nullptr);
}

}  // namespace
