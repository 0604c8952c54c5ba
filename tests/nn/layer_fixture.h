// Helpers of the layer and kernel tests: a net run from a param text, and
// inputs of known or random values.

#ifndef PELLUCOR_TESTS_NN_LAYER_FIXTURE_H_
#define PELLUCOR_TESTS_NN_LAYER_FIXTURE_H_

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net.h"
#include "net_fixture.h"

namespace {

using nntest::filled;
using nntest::loadNet;
using nntest::values;
using nntest::Weights;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

// Runs a net whose inputs are blobs "a" (and "b") and whose output is "out".
inline ncnn::Mat run(const std::string& layers, int layer_count, int blob_count, const ncnn::Mat& a,
                     const ncnn::Mat& b = ncnn::Mat(), const Weights& w = Weights()) {
  std::string text = "7767517\n" + std::to_string(layer_count) + " " + std::to_string(blob_count) + "\n" +
                     "Input ia 0 1 a\n" + (b.empty() ? "" : "Input ib 0 1 b\n") + layers;
  ncnn::Net net;
  EXPECT_EQ(loadNet(net, text, w), 0) << text;
  ncnn::Extractor ex = net.create_extractor();
  ex.input("a", a);
  if (!b.empty()) ex.input("b", b);
  ncnn::Mat out;
  EXPECT_EQ(ex.extract("out", out), 0) << text;
  return out;
}

inline ncnn::Mat ramp(int w, int h, int c, float start = 0.f, float step = 1.f) {
  ncnn::Mat m(w, h, c);
  float v = start;
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++, v += step) m.channel(q)[i] = v;
  return m;
}

// n values spread evenly over [lo, hi).
inline std::vector<float> randomValues(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = lo + (hi - lo) * (dist(rng) + 1.f) / 2.f;
  return v;
}

}  // namespace

#endif  // PELLUCOR_TESTS_NN_LAYER_FIXTURE_H_
