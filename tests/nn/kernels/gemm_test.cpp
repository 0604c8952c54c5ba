// The GEMM kernels: the activations they apply themselves, and narrow
// panels that give the bits of full ones.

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

// The activations a GEMM applies itself (clip in registers, leaky ReLU
// after the store), on whole and part-filled tiles of rows and columns.
class GemmActivationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GemmActivationTest, MatchesThePlainSum) {
  constexpr int kIn = 5, kOut = 11, kH = 3, kW = 17;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> in(kIn * kH * kW), weight(kOut * kIn), bias(kOut);
  for (float& v : in) v = dist(rng);
  for (float& v : weight) v = dist(rng);
  for (float& v : bias) v = dist(rng);
  struct Act {
    const char* params;
    float (*f)(float);
  };
  const Act acts[] = {
      {"9=3 -23310=2,-0.25,0.5", [](float x) { return std::min(std::max(x, -0.25f), 0.5f); }},
      {"9=2 -23310=1,0.1", [](float x) { return x > 0.f ? x : 0.1f * x; }},
  };
  ncnn::Mat input(kW, kH, kIn);
  for (int q = 0; q < kIn; q++)
    std::memcpy(input.channel(q).data, in.data() + static_cast<size_t>(q) * kH * kW, sizeof(float) * kH * kW);
  for (const Act& act : acts) {
    SCOPED_TRACE(act.params);
    const std::string layer = "Convolution c 1 1 a out 0=" + std::to_string(kOut) +
                              " 1=1 5=1 6=" + std::to_string(weight.size()) + " " + act.params + "\n";
    Weights w;
    w.tagged(weight).raw(bias);
    if (!ncnn::kernels::forceIsa(GetParam().c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
    ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
    ncnn::kernels::forceIsa(nullptr);
    std::vector<float> want;
    for (int o = 0; o < kOut; o++)
      for (int p = 0; p < kH * kW; p++) {
        double sum = bias[static_cast<size_t>(o)];
        for (int i = 0; i < kIn; i++)
          sum += static_cast<double>(in[static_cast<size_t>(i) * kH * kW + p]) *
                 weight[static_cast<size_t>(o) * kIn + i];
        want.push_back(act.f(static_cast<float>(sum)));
      }
    EXPECT_THAT(values(out), Pointwise(FloatNear(1e-5), want));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, GemmActivationTest, ::testing::ValuesIn(nntest::kKernelVariants));

// A column's values must not depend on the panel it is computed in: a band
// of rows or a thread's share of the columns ends in a narrow panel where
// the whole plane has a full one, and the runtime picks bands and threads by
// measured time. Every stage kind, every narrow width, every variant, bit
// for bit.
TEST(GemmPanelTest, NarrowPanelsGiveTheBitsOfFullOnes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (const int m : {3, 7, 13}) {
      const int k = 16, panels = (m + isa.mr - 1) / isa.mr;
      std::vector<float> a = randomValues(rng, static_cast<size_t>(m) * k, -1.f, 1.f);
      std::vector<float> b = randomValues(rng, static_cast<size_t>(k) * isa.nr, -1.f, 1.f);
      std::vector<float> bias = randomValues(rng, m, -1.f, 1.f), mul = randomValues(rng, m, -2.f, 2.f),
                         add = randomValues(rng, m, -1.f, 1.f), neg = randomValues(rng, m, -1.f, 1.f);
      std::vector<float> packed(static_cast<size_t>(panels) * k * isa.mr);
      isa.pack_a(a.data(), m, k, packed.data());
      for (int stage_kind = 0; stage_kind < 4; stage_kind++) {
        ncnn::kernels::GemmArgs g;
        g.a_packed = packed.data();
        g.m = m;
        g.k = k;
        g.ldc = static_cast<size_t>(isa.nr);
        g.bias = bias.data();
        g.stage.mul = stage_kind == 1 || stage_kind == 2 ? mul.data() : nullptr;
        g.stage.add = g.stage.mul ? add.data() : nullptr;
        g.stage.neg = stage_kind == 2 ? neg.data() : nullptr;
        g.stage.relu = stage_kind == 3;
        std::vector<float> full(static_cast<size_t>(m) * isa.nr);
        g.c = full.data();
        isa.gemm_panel(g, b.data(), static_cast<size_t>(isa.nr), 0, isa.nr, 0, panels);
        for (int n_valid = 1; n_valid < isa.nr; n_valid++) {
          std::vector<float> narrow(static_cast<size_t>(m) * isa.nr);
          g.c = narrow.data();
          isa.gemm_panel(g, b.data(), static_cast<size_t>(isa.nr), 0, n_valid, 0, panels);
          for (int r = 0; r < m; r++)
            for (int j = 0; j < n_valid; j++) {
              const size_t i = static_cast<size_t>(r) * isa.nr + j;
              if (std::memcmp(&full[i], &narrow[i], sizeof(float)) != 0)
                FAIL() << isa.name << " m " << m << " stage " << stage_kind << " width " << n_valid
                       << ": row " << r << " column " << j << " is " << narrow[i] << ", not " << full[i];
            }
        }
      }
    }
  }
}

}  // namespace
