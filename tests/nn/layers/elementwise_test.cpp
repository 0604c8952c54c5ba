// The element-wise layers (ReLU, PReLU, Sigmoid, BatchNorm, Scale and the
// like) at every run length, against the plain formula.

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

// The element-wise layers run their channels in vectors, several a trip,
// and the last few values on their own: every length around those steps,
// per channel and shared slopes, against the plain formula.
TEST(ElementwiseLayersTest, EveryLengthMatchesThePlainFormula) {
  struct Case {
    std::string layer;  // reads a (and b), writes out; two channels
    bool pair;
    std::vector<float> weights;
    std::function<float(float, float, int)> want;  // of a, b and the channel
  };
  const float slope[2] = {0.25f, -0.5f}, mul[2] = {1.5f, -2.f}, add[2] = {0.5f, 3.f};
  const Case cases[] = {
      {"BinaryOp o 2 1 a b out 0=0", true, {}, [](float a, float b, int) { return a + b; }},
      {"BinaryOp o 2 1 a b out 0=1", true, {}, [](float a, float b, int) { return a - b; }},
      {"BinaryOp o 2 1 a b out 0=2", true, {}, [](float a, float b, int) { return a * b; }},
      {"BinaryOp o 1 1 a out 0=0 1=1 2=0.5", false, {}, [](float a, float, int) { return a + 0.5f; }},
      {"BinaryOp o 1 1 a out 0=1 1=1 2=0.5", false, {}, [](float a, float, int) { return a - 0.5f; }},
      {"BinaryOp o 1 1 a out 0=2 1=1 2=0.5", false, {}, [](float a, float, int) { return a * 0.5f; }},
      {"Eltwise o 2 1 a b out 0=0", true, {}, [](float a, float b, int) { return a * b; }},
      {"Eltwise o 2 1 a b out 0=1", true, {}, [](float a, float b, int) { return a + b; }},
      {"Eltwise o 2 1 a b out 0=1 -23301=2,2.0,-1.0",
       true,
       {},
       [](float a, float b, int) { return 2 * a - b; }},
      {"Eltwise o 2 1 a b out 0=2", true, {}, [](float a, float b, int) { return std::max(a, b); }},
      {"ReLU o 1 1 a out", false, {}, [](float a, float, int) { return std::max(a, 0.f); }},
      {"ReLU o 1 1 a out 0=0.25", false, {}, [](float a, float, int) { return a < 0 ? 0.25f * a : a; }},
      {"PReLU o 1 1 a out 0=2",
       false,
       {slope[0], slope[1]},
       [&](float a, float, int q) { return a < 0 ? slope[q] * a : a; }},
      {"PReLU o 1 1 a out 0=1",
       false,
       {slope[0]},
       [&](float a, float, int) { return a < 0 ? slope[0] * a : a; }},
      {"Scale o 1 1 a out 0=2 1=1",
       false,
       {mul[0], mul[1], add[0], add[1]},
       [&](float a, float, int q) { return mul[q] * a + add[q]; }},
      {"Scale o 1 1 a out 0=2", false, {mul[0], mul[1]}, [&](float a, float, int q) { return mul[q] * a; }},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    for (const int n : {1, 3, 4, 5, 15, 16, 17, 21, 35}) {
      SCOPED_TRACE(n);
      const std::vector<float> av = randomValues(rng, 2 * static_cast<size_t>(n), -2.f, 2.f);
      const std::vector<float> bv = randomValues(rng, 2 * static_cast<size_t>(n), -2.f, 2.f);
      ncnn::Mat a(n, 1, 2), b(n, 1, 2);
      std::vector<float> want;
      for (int q = 0; q < 2; q++)
        for (int i = 0; i < n; i++) {
          const size_t k = static_cast<size_t>(q) * n + i;
          a.channel(q)[i] = av[k];
          b.channel(q)[i] = bv[k];
          want.push_back(c.want(av[k], bv[k], q));
        }
      Weights w;
      if (!c.weights.empty()) w.raw(c.weights);
      const ncnn::Mat out =
          c.pair ? run(c.layer + "\n", 3, 3, a, b, w) : run(c.layer + "\n", 2, 2, a, ncnn::Mat(), w);
      EXPECT_THAT(values(out), Pointwise(FloatNear(1e-6), want));
    }
  }
}

}  // namespace
