// Convolution and ConvolutionDepthWise against the plain loop, padding
// values, and the fused epilogues and chained depthwise layers of light
// mode against the layers run one by one.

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

struct ConvShape {
  int in_c, out_c, kernel, stride, pad, dilation, group, h, w;
};

// Plain loop over the definition, for comparison.
std::vector<float> naiveConvolution(const ConvShape& s, const std::vector<float>& in,
                                    const std::vector<float>& weight, const std::vector<float>& bias,
                                    int* out_h, int* out_w) {
  const int extent = s.dilation * (s.kernel - 1) + 1;
  *out_h = (s.h + 2 * s.pad - extent) / s.stride + 1;
  *out_w = (s.w + 2 * s.pad - extent) / s.stride + 1;
  const int ipg = s.in_c / s.group, opg = s.out_c / s.group;
  std::vector<float> out;
  for (int o = 0; o < s.out_c; o++)
    for (int y = 0; y < *out_h; y++)
      for (int x = 0; x < *out_w; x++) {
        double sum = bias[static_cast<size_t>(o)];
        const int g = o / opg;
        for (int i = 0; i < ipg; i++)
          for (int ky = 0; ky < s.kernel; ky++)
            for (int kx = 0; kx < s.kernel; kx++) {
              int iy = y * s.stride + ky * s.dilation - s.pad, ix = x * s.stride + kx * s.dilation - s.pad;
              if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
              sum += in[(static_cast<size_t>(g * ipg + i) * s.h + iy) * s.w + ix] *
                     weight[((static_cast<size_t>(o) * ipg + i) * s.kernel + ky) * s.kernel + kx];
            }
        out.push_back(static_cast<float>(std::max(sum, 0.0)));
      }
  return out;
}

class ConvolutionTest : public ::testing::TestWithParam<std::tuple<ConvShape, std::string>> {};

TEST_P(ConvolutionTest, MatchesThePlainLoop) {
  const ConvShape& s = std::get<0>(GetParam());
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> in(static_cast<size_t>(s.in_c) * s.h * s.w),
      weight(static_cast<size_t>(s.out_c) * (s.in_c / s.group) * s.kernel * s.kernel),
      bias(static_cast<size_t>(s.out_c));
  for (float& v : in) v = dist(rng);
  for (float& v : weight) v = dist(rng);
  for (float& v : bias) v = dist(rng);
  int out_h = 0, out_w = 0;
  std::vector<float> want = naiveConvolution(s, in, weight, bias, &out_h, &out_w);

  const bool depthwise_type = s.group > 1;
  std::string layer = std::string(depthwise_type ? "ConvolutionDepthWise" : "Convolution") +
                      " c 1 1 a out 0=" + std::to_string(s.out_c) + " 1=" + std::to_string(s.kernel) +
                      " 2=" + std::to_string(s.dilation) + " 3=" + std::to_string(s.stride) +
                      " 4=" + std::to_string(s.pad) + " 5=1 6=" + std::to_string(weight.size()) +
                      (depthwise_type ? " 7=" + std::to_string(s.group) : "") + " 9=1\n";
  Weights w;
  w.tagged(weight).raw(bias);
  ncnn::Mat input(s.w, s.h, s.in_c);
  for (int q = 0; q < s.in_c; q++)
    std::memcpy(input.channel(q).data, in.data() + static_cast<size_t>(q) * s.h * s.w,
                sizeof(float) * s.h * s.w);
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
    GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.c, s.out_c);
  ASSERT_EQ(out.h, out_h);
  ASSERT_EQ(out.w, out_w);
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-4), want));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvolutionTest,
    ::testing::Combine(
        ::testing::Values(ConvShape{3, 8, 3, 2, 1, 1, 1, 17, 23},   // strided, padded
                          ConvShape{5, 7, 3, 1, 1, 2, 1, 9, 11},    // dilated
                          ConvShape{3, 8, 3, 2, 1, 1, 1, 5, 64},    // strided, panels along rows
                          ConvShape{4, 12, 3, 1, 1, 1, 1, 4, 94},   // padded, partial row panels
                          ConvShape{4, 6, 1, 1, 0, 1, 2, 5, 7},     // grouped 1x1
                          ConvShape{6, 6, 3, 1, 0, 1, 3, 8, 9},     // grouped 3x3
                          ConvShape{8, 8, 3, 2, 1, 1, 8, 9, 10},    // depthwise stride 2
                          ConvShape{8, 8, 3, 1, 1, 1, 8, 5, 37},    // depthwise stride 1
                          ConvShape{6, 6, 5, 1, 2, 1, 6, 7, 7},     // depthwise 5x5
                          ConvShape{4, 4, 3, 2, 1, 1, 4, 7, 75},    // depthwise stride 2, long rows
                          ConvShape{4, 4, 3, 1, 1, 1, 4, 6, 40},    // depthwise stride 1, long rows
                          ConvShape{2, 2, 3, 2, 0, 1, 2, 9, 38},    // depthwise stride 2, no padding
                          ConvShape{3, 3, 3, 1, 2, 1, 3, 4, 3},     // depthwise, padding past the kernel
                          ConvShape{6, 6, 7, 1, 0, 1, 6, 7, 7},     // depthwise kernel over the plane
                          ConvShape{4, 4, 5, 1, 1, 1, 4, 3, 3},     // the same over the padded plane
                          ConvShape{16, 20, 1, 1, 0, 1, 1, 3, 37},  // 1x1 with a partial panel
                          ConvShape{16, 20, 1, 1, 0, 1, 1, 6, 8},   // last panel one full vector
                          ConvShape{16, 20, 1, 1, 0, 1, 1, 3, 6},   // last panel two vectors
                          ConvShape{3, 16, 3, 2, 1, 1, 1, 11, 29},  // first layer, odd width
                          ConvShape{3, 24, 3, 2, 0, 1, 1, 12, 30},  // first layer, no padding
                          ConvShape{3, 8, 3, 2, 1, 1, 1, 40, 19},   // first layer, many rows
                          ConvShape{3, 4, 7, 1, 0, 1, 1, 7, 7},     // one output position
                          ConvShape{2, 3, 3, 3, 2, 1, 1, 10, 8},    // stride 3
                          ConvShape{2, 3, 3, 2, 2, 1, 1, 3, 2},     // padding wider than the input
                          // Many channels on a few positions, where the vectors run over
                          // the output channels instead of the positions:
                          ConvShape{5, 64, 3, 1, 1, 1, 1, 3, 3},   // whole panels of rows
                          ConvShape{5, 72, 3, 1, 1, 1, 1, 3, 3},   // a part-filled last panel
                          ConvShape{4, 128, 3, 1, 1, 1, 2, 3, 3},  // grouped
                          ConvShape{4, 64, 3, 2, 1, 1, 1, 5, 5},   // strided
                          // 3x3 stride 1 with many channels each way, by 4x4 output tiles:
                          ConvShape{16, 20, 3, 1, 1, 1, 1, 30, 41},  // padded, part-filled tiles
                          ConvShape{16, 16, 3, 1, 0, 1, 1, 22, 27},  // no padding
                          ConvShape{24, 17, 3, 1, 1, 1, 1, 50, 61},  // several blocks of tiles
                          ConvShape{32, 24, 3, 1, 1, 1, 1, 6, 8},    // tile groups over two tile rows
                          ConvShape{16, 16, 3, 1, 1, 1, 1, 40, 3}),  // rows narrower than a vector
        ::testing::ValuesIn(nntest::kKernelVariants)));

// A padding value other than zero: the padded positions count as that value.
// Zero input and unit weights make each output the value times its number
// of taps in the padding.
TEST(ConvolutionPaddingTest, DepthwisePadsWithTheGivenValue) {
  ncnn::Mat zeros(5, 4, 2);
  zeros.fill(0.f);
  for (const int stride : {1, 2}) {
    SCOPED_TRACE(stride);
    Weights w;
    w.tagged(std::vector<float>(18, 1.f)).raw({0.f, 0.f});
    ncnn::Mat out = run(
        "ConvolutionDepthWise c 1 1 a out 0=2 1=3 3=" + std::to_string(stride) + " 4=1 5=1 6=18 7=2 18=2.5\n",
        2, 2, zeros, ncnn::Mat(), w);
    const int out_w = (5 + 2 - 3) / stride + 1, out_h = (4 + 2 - 3) / stride + 1;
    ASSERT_EQ(out.w, out_w);
    ASSERT_EQ(out.h, out_h);
    std::vector<float> want;
    for (int q = 0; q < 2; q++)
      for (int y = 0; y < out_h; y++)
        for (int x = 0; x < out_w; x++) {
          int outside = 0;
          for (int ky = 0; ky < 3; ky++)
            for (int kx = 0; kx < 3; kx++) {
              const int iy = y * stride + ky - 1, ix = x * stride + kx - 1;
              outside += iy < 0 || iy >= 4 || ix < 0 || ix >= 5;
            }
          want.push_back(2.5f * static_cast<float>(outside));
        }
    EXPECT_THAT(values(out), Pointwise(FloatNear(1e-6), want));
  }
}

// Light mode runs the per-channel layers after a convolution inside its
// kernels; the result must match running them one by one.
class FusedEpilogueTest : public ::testing::TestWithParam<std::tuple<ConvShape, std::string>> {};

TEST_P(FusedEpilogueTest, MatchesTheLayersRunSeparately) {
  const ConvShape& s = std::get<0>(GetParam());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  auto random = [&](size_t n, float lo, float hi) { return randomValues(rng, n, lo, hi); };
  const size_t oc = static_cast<size_t>(s.out_c);
  const std::vector<float> weight = random(oc * (s.in_c / s.group) * s.kernel * s.kernel, -1.f, 1.f);
  const std::string conv = std::string(s.group > 1 ? "ConvolutionDepthWise" : "Convolution") +
                           " c 1 1 a x 0=" + std::to_string(s.out_c) + " 1=" + std::to_string(s.kernel) +
                           " 3=" + std::to_string(s.stride) + " 4=" + std::to_string(s.pad) +
                           " 5=1 6=" + std::to_string(weight.size()) +
                           (s.group > 1 ? " 7=" + std::to_string(s.group) : "") + "\n";
  // Weights of the per-channel layers, by kind.
  auto batchNorm = [&](Weights& w) {
    w.raw(random(oc, 0.5f, 2.f))
        .raw(random(oc, -1.f, 1.f))
        .raw(random(oc, 0.5f, 2.f))
        .raw(random(oc, -1.f, 1.f));
  };
  auto scale = [&](Weights& w) { w.raw(random(oc, -2.f, 2.f)).raw(random(oc, -1.f, 1.f)); };
  auto slopes = [&](Weights& w) { w.raw(random(oc, -0.5f, 0.5f)); };
  auto oneSlope = [&](Weights& w) { w.raw({0.25f}); };
  struct Chain {
    std::string layers;
    int count;
    std::vector<std::function<void(Weights&)>> weights;
    std::vector<std::string> extracted;  // before "out", in light mode too
  };
  const std::string c = std::to_string(s.out_c);
  const Chain chains[] = {
      {"BatchNorm bn 1 1 x y 0=" + c + "\nPReLU pr 1 1 y out 0=" + c + "\n", 4, {batchNorm, slopes}, {}},
      {"Scale sc 1 1 x y 0=" + c + " 1=1\nReLU re 1 1 y out\n", 4, {scale}, {}},
      {"ReLU re 1 1 x out 0=0.1\n", 3, {}, {}},
      {"ReLU re 1 1 x out\n", 3, {}, {}},
      // Not in the fused form.
      {"PReLU pr 1 1 x y 0=1\nBatchNorm bn 1 1 y out 0=" + c + "\n", 4, {oneSlope, batchNorm}, {}},
      // Two affine layers composed into one.
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z out 0=" + c + "\n",
       5,
       {batchNorm, scale, slopes},
       {}},
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y out 0=" + c + " 1=1\n", 4, {batchNorm, scale}, {}},
      // Scalar steps as affine layers of every channel.
      {"BinaryOp m 1 1 x y 0=2 1=1 2=0.5\nBinaryOp s 1 1 y z 0=1 1=1 2=0.25\nReLU re 1 1 z out\n", 5, {}, {}},
      // The middle blob is extracted first: the chain may fuse only after it.
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z out 0=" + c + "\n",
       5,
       {batchNorm, scale, slopes},
       {"y"}},
      // The middle blob has a second consumer, so it must exist whole.
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z p 0=" + c +
           "\nEltwise add 2 1 p y out 0=1\n",
       6,
       {batchNorm, scale, slopes},
       {}},
  };
  ncnn::Mat input(s.w, s.h, s.in_c);
  for (int q = 0; q < s.in_c; q++)
    for (int i = 0; i < s.w * s.h; i++) input.channel(q)[i] = dist(rng);
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.layers);
    Weights w;
    w.tagged(weight).raw(random(oc, -1.f, 1.f));
    for (const auto& add : chain.weights) add(w);
    const std::string text = "7767517\n" + std::to_string(chain.count) + " " + std::to_string(chain.count) +
                             "\nInput ia 0 1 a\n" + conv + chain.layers;
    if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
      GTEST_SKIP() << "kernels do not run on this CPU";
    ncnn::Net net;
    const int loaded = loadNet(net, text, w);
    ncnn::kernels::forceIsa(nullptr);
    ASSERT_EQ(loaded, 0) << text;
    std::vector<float> results[2];
    std::vector<std::vector<float>> early[2];
    for (int light = 0; light < 2; light++) {
      ncnn::Extractor ex = net.create_extractor();
      ex.set_light_mode(light == 1);
      ex.input("a", input);
      ncnn::Mat out;
      for (const std::string& blob : chain.extracted) {
        ASSERT_EQ(ex.extract(blob.c_str(), out), 0);
        early[light].push_back(values(out));
      }
      ASSERT_EQ(ex.extract("out", out), 0);
      results[light] = values(out);
    }
    // Composed affine layers round differently, by a few units in the last
    // place of values of any size.
    auto close = [](const std::vector<float>& got, const std::vector<float>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], 1e-5 * std::max(1.f, std::fabs(want[i]))) << "value " << i;
    };
    for (size_t k = 0; k < chain.extracted.size(); k++) close(early[1][k], early[0][k]);
    close(results[1], results[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FusedEpilogueTest,
    ::testing::Combine(::testing::Values(ConvShape{16, 20, 1, 1, 0, 1, 1, 3, 37},  // 1x1 read in place
                                         ConvShape{5, 20, 1, 1, 0, 1, 1, 4, 29},   // 1x1, short sums
                                         ConvShape{3, 11, 3, 2, 1, 1, 1, 17, 23},  // strided, padded
                                         ConvShape{4, 12, 3, 1, 1, 1, 1, 4, 94},   // panels along rows
                                         ConvShape{8, 8, 3, 1, 1, 1, 8, 5, 37},    // depthwise stride 1
                                         ConvShape{8, 8, 3, 2, 1, 1, 8, 9, 10},    // depthwise stride 2
                                         ConvShape{16, 20, 1, 1, 0, 1, 1, 3, 3},   // 1x1 on a few positions
                                         ConvShape{4, 72, 3, 1, 1, 1, 1, 3,
                                                   3},  // many channels, few positions
                                         ConvShape{16, 20, 3, 1, 1, 1, 1, 30, 41}),  // by 4x4 tiles
                       ::testing::ValuesIn(nntest::kKernelVariants)));

// A 1x1 layer whose output is too large for the cache runs the 3x3 depthwise
// layer after it band by band (light mode, one thread); the result must
// match running the layers one by one (up to the rounding of the fused
// per-channel layers, as in FusedEpilogueTest).
struct ChainShape {
  int in_c, mid_c, h, w, stride, pad_top, pad_bottom;
};

class ChainedDepthwiseTest : public ::testing::TestWithParam<std::tuple<ChainShape, std::string>> {};

TEST_P(ChainedDepthwiseTest, MatchesTheLayersRunSeparately) {
  const ChainShape& s = std::get<0>(GetParam());
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  auto random = [&](size_t n, float lo, float hi) { return randomValues(rng, n, lo, hi); };
  const size_t mid = static_cast<size_t>(s.mid_c);
  const std::string m = std::to_string(s.mid_c);
  const std::string text =
      "7767517\n8 8\nInput ia 0 1 a\n"
      "Convolution pw 1 1 a b 0=" +
      m + " 1=1 5=1 6=" + std::to_string(mid * s.in_c) +
      " 9=3 -23310=2,0.0,6.0\n"
      "BatchNorm bn1 1 1 b c 0=" +
      m + "\nPReLU pr 1 1 c d 0=" + m +
      "\n"
      "ConvolutionDepthWise dw 1 1 d e 0=" +
      m + " 1=3 3=" + std::to_string(s.stride) + " 4=1 14=" + std::to_string(s.pad_top) +
      " 16=" + std::to_string(s.pad_bottom) + " 5=1 6=" + std::to_string(mid * 9) + " 7=" + m +
      "\n"
      "BatchNorm bn2 1 1 e f 0=" +
      m + "\nReLU re 1 1 f g\nSplit sp 1 1 g out\n";
  Weights w;
  w.tagged(random(mid * s.in_c, -1.f, 1.f)).raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, 0.5f, 2.f))
      .raw(random(mid, -1.f, 1.f))
      .raw(random(mid, 0.5f, 2.f))
      .raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, -0.5f, 0.5f));
  w.tagged(random(mid * 9, -1.f, 1.f)).raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, 0.5f, 2.f))
      .raw(random(mid, -1.f, 1.f))
      .raw(random(mid, 0.5f, 2.f))
      .raw(random(mid, -1.f, 1.f));
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str()))
    GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Net net;
  const int loaded = loadNet(net, text, w);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(loaded, 0) << text;
  ncnn::Mat input(s.w, s.h, s.in_c);
  for (int q = 0; q < s.in_c; q++)
    for (int i = 0; i < s.w * s.h; i++) input.channel(q)[i] = dist(rng);
  ncnn::Mat outs[2];
  for (int light = 0; light < 2; light++) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_light_mode(light == 1);
    ex.set_num_threads(1);
    ex.input("a", input);
    ASSERT_EQ(ex.extract("out", outs[light]), 0);
  }
  ASSERT_EQ(outs[1].w, outs[0].w);
  ASSERT_EQ(outs[1].h, outs[0].h);
  EXPECT_THAT(values(outs[1]), Pointwise(FloatNear(1e-5), values(outs[0])));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ChainedDepthwiseTest,
    ::testing::Combine(
        ::testing::Values(ChainShape{8, 32, 72, 64, 1, 1, 1},    // stride 1: bands of the flat walk
                          ChainShape{8, 32, 73, 64, 2, 1, 1},    // stride 2, odd height
                          ChainShape{4, 48, 50, 61, 1, 1, 1},    // width without a short mask repeat
                          ChainShape{16, 24, 100, 57, 2, 0, 0},  // epilogue in registers, no padding
                          ChainShape{16, 24, 90, 60, 1, 0, 2},   // uneven padding
                          ChainShape{8, 32, 96, 56, 1, 1, 1},    // rows of a width unrolled whole
                          ChainShape{4, 256, 42, 14, 1, 1, 1}),  // short rows, many planes
        ::testing::ValuesIn(nntest::kKernelVariants)));

}  // namespace
