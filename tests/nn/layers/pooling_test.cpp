// Pooling: output-size rounding, padding that never wins a maximum, global
// pooling, and the max windows against the plain maximum.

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

// On 5x5 with a 2x2 window at stride 2, the default rounds up to 3 outputs per axis, and the last
// row and column use windows cut to one input line. Mode 5=1 rounds down to 2 and drops them.
TEST(PoolingTest, DefaultModeRoundsUpAndValidModeRoundsDown) {
  ncnn::Mat in = ramp(5, 5, 1);
  ncnn::Mat full = run("Pooling p 1 1 a out 0=0 1=2 2=2\n", 2, 2, in);
  EXPECT_EQ(full.w, 3);
  EXPECT_THAT(values(full), ElementsAre(6, 8, 9, 16, 18, 19, 21, 23, 24));
  ncnn::Mat valid = run("Pooling p 1 1 a out 0=0 1=2 2=2 5=1\n", 2, 2, in);
  EXPECT_THAT(values(valid), ElementsAre(6, 8, 16, 18));
}

// Every expected maximum is negative, so a padded zero never wins the 3x3 windows with padding 1.
// Global pooling (4=1) gives a 1-dim result of one value per channel.
TEST(PoolingTest, MaxPaddingNeverWinsAndGlobalGivesOneValuePerChannel) {
  ncnn::Mat in = ramp(3, 3, 1, -1.f, -1.f);
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=3 2=1 3=1 5=1\n", 2, 2, in);
  EXPECT_THAT(values(out), ElementsAre(-1, -1, -2, -1, -1, -2, -4, -4, -5));
  ncnn::Mat global = run("Pooling p 1 1 a out 0=0 4=1\n", 2, 2, ramp(2, 2, 3));
  EXPECT_EQ(global.dims, 1);
  EXPECT_THAT(values(global), ElementsAre(3, 7, 11));
}

// 2x2 max pooling of stride 2 against the plain maximum over each window
// (clipped to the input): rows longer than a vector, odd sizes whose last
// window is cut off when rounding up and dropped when rounding down.
class MaxPoolingTest : public ::testing::TestWithParam<std::tuple<std::tuple<int, int, int>, std::string>> {};

TEST_P(MaxPoolingTest, MatchesThePlainMaximum) {
  // pad_mode 0 rounds the output size up and 1 rounds it down.
  const auto [w, h, pad_mode] = std::get<0>(GetParam());
  ncnn::Mat in(w, h, 2);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < w * h; i++) in.channel(q)[i] = dist(rng);
  // For width 75, this gives 38 outputs when rounding up and 37 when rounding down.
  const int out_w = pad_mode == 0 ? (w + 1) / 2 : w / 2, out_h = pad_mode == 0 ? (h + 1) / 2 : h / 2;
  std::vector<float> want;
  for (int q = 0; q < 2; q++)
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++) {
        // Every window holds at least one input cell, because 2*y <= h-1 even when rounding up, so
        // -FLT_MAX is always replaced.
        float m = -FLT_MAX;
        // The min clips the cut-off last window to the input.
        for (int iy = 2 * y; iy < std::min(2 * y + 2, h); iy++)
          for (int ix = 2 * x; ix < std::min(2 * x + 2, w); ix++) m = std::max(m, in.channel(q)[iy * w + ix]);
        want.push_back(m);
      }
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
    GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=2 2=2 5=" + std::to_string(pad_mode) + "\n", 2, 2, in);
  // The reset comes before the ASSERTs, so an early return cannot leave the variant forced.
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  // A maximum returns one of its inputs unchanged, so exact float equality is expected.
  EXPECT_THAT(values(out), Pointwise(::testing::FloatEq(), want));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MaxPoolingTest,
    ::testing::Combine(::testing::Values(std::make_tuple(75, 5, 0), std::make_tuple(75, 5, 1),
                                         std::make_tuple(64, 4, 0), std::make_tuple(3, 3, 0),
                                         std::make_tuple(2, 2, 1), std::make_tuple(7, 2, 1)),
                       ::testing::ValuesIn(nntest::kKernelVariants)));

// Larger max windows, padded and strided, against the plain maximum over
// each window clipped to the input.
struct MaxWindow {
  int w, h, kernel, stride, pad;
};

class MaxWindowTest : public ::testing::TestWithParam<MaxWindow> {};

TEST_P(MaxWindowTest, MatchesThePlainMaximum) {
  const MaxWindow& s = GetParam();
  ncnn::Mat in(s.w, s.h, 3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  for (int q = 0; q < 3; q++)
    for (int i = 0; i < s.w * s.h; i++) in.channel(q)[i] = dist(rng);
  // Uses floor rounding, matching the 5=1 sent below. For 4x3 with kernel 7 and pad 3, the output
  // is (4+6-7)/1+1 = 4 by 3.
  const int out_w = (s.w + 2 * s.pad - s.kernel) / s.stride + 1;
  const int out_h = (s.h + 2 * s.pad - s.kernel) / s.stride + 1;
  std::vector<float> want;
  for (int q = 0; q < 3; q++)
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++) {
        float m = -FLT_MAX;
        // Only in-range cells are read, so padding never takes part in a maximum.
        for (int iy = std::max(0, y * s.stride - s.pad); iy < std::min(s.h, y * s.stride - s.pad + s.kernel);
             iy++)
          for (int ix = std::max(0, x * s.stride - s.pad);
               ix < std::min(s.w, x * s.stride - s.pad + s.kernel); ix++)
            m = std::max(m, in.channel(q)[iy * s.w + ix]);
        want.push_back(m);
      }
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=" + std::to_string(s.kernel) +
                          " 2=" + std::to_string(s.stride) + " 3=" + std::to_string(s.pad) + " 5=1\n",
                      2, 2, in);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  EXPECT_THAT(values(out), Pointwise(::testing::FloatEq(), want));
}

// Kernel 9, stride 1 and pad 4 keep the 16x9 size, since (16+8-9)/1+1 = 16.
INSTANTIATE_TEST_SUITE_P(Windows, MaxWindowTest,
                         ::testing::Values(MaxWindow{16, 9, 9, 1, 4},  // padded to the same size
                                           MaxWindow{16, 9, 5, 1, 2}, MaxWindow{16, 9, 3, 1, 1},
                                           MaxWindow{11, 7, 3, 2, 0},   // strided, unpadded
                                           MaxWindow{10, 6, 3, 2, 1},   // strided, padded
                                           MaxWindow{4, 3, 7, 1, 3}));  // window wider than the input

}  // namespace
