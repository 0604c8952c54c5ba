// DeconvolutionDepthWise against the scatter definition.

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

// With one channel, a 2x2 kernel at stride 2 and a bias of 0.5, the 2x1 input {1, 10} scatters
// into a (2-1)*2+2 = 4 wide, 2 high plane. Value 1 covers columns 0-1: 1*{1,2}+0.5 on top and
// 1*{3,4}+0.5 below. Value 10 covers columns 2-3: 10.5, 20.5 over 30.5, 40.5.
TEST(DeconvolutionTest, ScattersEveryInputOverItsKernel) {
  Weights w;
  w.tagged({1, 2, 3, 4}).raw({0.5f});
  ncnn::Mat out = run("DeconvolutionDepthWise d 1 1 a out 0=1 1=2 3=2 5=1 6=4 7=1\n", 2, 2,
                      filled(2, 1, 1, {1, 10}), ncnn::Mat(), w);
  EXPECT_EQ(out.w, 4);
  EXPECT_EQ(out.h, 2);
  EXPECT_THAT(values(out), ElementsAre(1.5, 2.5, 10.5, 20.5, 3.5, 4.5, 30.5, 40.5));
}

// The depthwise kernel of twice the stride, against the scatter definition:
// long and short rows, padding cut from the full plane on each side alone
// (odd and even, which moves the first kept column's phase), output padding,
// and the activations applied in vectors (ReLU, clip) and one value at a time
// (sigmoid).
struct DeconvShape {
  // left, right, top and bottom are cut from the full plane, each on its own side.
  int kernel, stride, h, w;
  int left, right, top, bottom;
  // Added to both width and height of the full plane, and sent as both 18= and 19=.
  int output_pad = 0;
  // The reference applies ReLU for 1, a clip to [-0.25, 0.5] for 3, and sigmoid for any other
  // value.
  int act = 1;
};

// The string is a kernel variant name handed to forceIsa.
class DeconvolutionShapeTest : public ::testing::TestWithParam<std::tuple<DeconvShape, std::string>> {};

TEST_P(DeconvolutionShapeTest, MatchesTheScatterDefinition) {
  const DeconvShape& s = std::get<0>(GetParam());
  const int channels = 3, maxk = s.kernel * s.kernel;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> weight(static_cast<size_t>(channels) * maxk), bias(channels);
  for (float& v : weight) v = dist(rng);
  for (float& v : bias) v = dist(rng);
  ncnn::Mat input(s.w, s.h, channels);
  for (int q = 0; q < channels; q++)
    for (int i = 0; i < s.w * s.h; i++) input.channel(q)[i] = dist(rng);
  // Full scatter size. For the long-rows case, (37-1)*2+4 = 76 wide and (5-1)*2+4 = 12 high;
  // cutting 1 from each side leaves 74x10.
  const int full_w = (s.w - 1) * s.stride + s.kernel + s.output_pad;
  const int full_h = (s.h - 1) * s.stride + s.kernel + s.output_pad;
  const int out_w = full_w - s.left - s.right, out_h = full_h - s.top - s.bottom;
  // The sigmoid case uses act 4 and reaches the last line.
  const auto activate = [&](double v) {
    if (s.act == 1) return std::max(0.0, v);
    if (s.act == 3) return std::min(0.5, std::max(-0.25, v));
    return 1.0 / (1.0 + std::exp(-v));
  };
  std::vector<float> want;
  for (int q = 0; q < channels; q++) {
    // Each channel's plane starts at its bias, and sums are kept in double.
    std::vector<double> full(static_cast<size_t>(full_w) * full_h, bias[static_cast<size_t>(q)]);
    // Every input value adds value*weight over the kernel-sized window at (y*stride, x*stride),
    // and overlapping windows add up. Channel q's weights start at q*maxk, row by row.
    for (int y = 0; y < s.h; y++)
      for (int x = 0; x < s.w; x++)
        for (int ky = 0; ky < s.kernel; ky++)
          for (int kx = 0; kx < s.kernel; kx++)
            full[static_cast<size_t>(y * s.stride + ky) * full_w + x * s.stride + kx] +=
                input.channel(q)[y * s.w + x] * weight[static_cast<size_t>(q * maxk + ky * s.kernel + kx)];
    // The kept region starts top rows down and left columns in from the full plane.
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++)
        want.push_back(
            static_cast<float>(activate(full[static_cast<size_t>(y + s.top) * full_w + x + s.left])));
  }
  Weights w;
  w.tagged(weight).raw(bias);
  // The reference is already built, so a skipped variant has done no work on the layer.
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
    GTEST_SKIP() << "kernels do not run on this CPU";
  const std::string pads = " 4=" + std::to_string(s.left) + " 15=" + std::to_string(s.right) +
                           " 14=" + std::to_string(s.top) + " 16=" + std::to_string(s.bottom) +
                           " 18=" + std::to_string(s.output_pad) + " 19=" + std::to_string(s.output_pad);
  const std::string act = " 9=" + std::to_string(s.act) + (s.act == 3 ? " -23310=2,-0.25,0.5" : "");
  ncnn::Mat out = run("DeconvolutionDepthWise d 1 1 a out 0=3 1=" + std::to_string(s.kernel) +
                          " 3=" + std::to_string(s.stride) + pads +
                          " 5=1 6=" + std::to_string(weight.size()) + " 7=3" + act + "\n",
                      2, 2, input, ncnn::Mat(), w);
  // The reset comes before the ASSERTs, because a failing ASSERT returns early and would leave the
  // variant forced for later tests.
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  // The layer works in float against a double reference, so values are compared within 1e-5.
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-5), want));
}

// Each shape runs once per kernel variant. Case "one side at a time" has a 40x14 full plane cut to
// 37x9, with an odd left cut of 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DeconvolutionShapeTest,
    ::testing::Combine(::testing::Values(DeconvShape{4, 2, 5, 37, 1, 1, 1, 1},        // long rows
                                         DeconvShape{4, 2, 1, 1, 1, 1, 1, 1},         // one input value
                                         DeconvShape{4, 2, 3, 6, 0, 0, 0, 0},         // no padding
                                         DeconvShape{4, 2, 4, 9, 2, 2, 2, 2},         // wide padding
                                         DeconvShape{4, 2, 6, 19, 3, 0, 1, 4},        // one side at a time
                                         DeconvShape{4, 2, 7, 8, 0, 5, 3, 0},         // cut from the end only
                                         DeconvShape{4, 2, 3, 17, 1, 2, 0, 1, 1},     // output padding
                                         DeconvShape{4, 2, 4, 24, 1, 1, 1, 1, 0, 3},  // clip
                                         DeconvShape{4, 2, 3, 11, 0, 1, 1, 0, 0, 4},  // sigmoid
                                         DeconvShape{6, 3, 4, 7, 1, 1, 1, 1},         // stride 3
                                         DeconvShape{3, 2, 5, 8, 1, 1, 1, 1}),        // odd kernel
                       ::testing::ValuesIn(nntest::kKernelVariants)));

}  // namespace
