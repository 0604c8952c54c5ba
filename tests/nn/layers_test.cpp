// Layer semantics the embedded networks do not exercise fully: output-size
// rounding, padding values, broadcasting, crop forms, slicing, resampling,
// detection output, and the convolution and fully connected paths against a
// plain loop.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/kernels.h"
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
ncnn::Mat run(const std::string& layers, int layer_count, int blob_count, const ncnn::Mat& a,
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

ncnn::Mat ramp(int w, int h, int c, float start = 0.f, float step = 1.f) {
  ncnn::Mat m(w, h, c);
  float v = start;
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++, v += step) m.channel(q)[i] = v;
  return m;
}

// n values spread evenly over [lo, hi).
std::vector<float> randomValues(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = lo + (hi - lo) * (dist(rng) + 1.f) / 2.f;
  return v;
}

TEST(PoolingTest, DefaultModeRoundsUpAndValidModeRoundsDown) {
  ncnn::Mat in = ramp(5, 5, 1);
  ncnn::Mat full = run("Pooling p 1 1 a out 0=0 1=2 2=2\n", 2, 2, in);
  EXPECT_EQ(full.w, 3);
  EXPECT_THAT(values(full), ElementsAre(6, 8, 9, 16, 18, 19, 21, 23, 24));
  ncnn::Mat valid = run("Pooling p 1 1 a out 0=0 1=2 2=2 5=1\n", 2, 2, in);
  EXPECT_THAT(values(valid), ElementsAre(6, 8, 16, 18));
}

TEST(PoolingTest, MaxPaddingNeverWinsAndGlobalGivesOneValuePerChannel) {
  ncnn::Mat in = ramp(3, 3, 1, -1.f, -1.f);
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=3 2=1 3=1 5=1\n", 2, 2, in);
  EXPECT_THAT(values(out), ElementsAre(-1, -1, -2, -1, -1, -2, -4, -4, -5));
  ncnn::Mat global = run("Pooling p 1 1 a out 0=0 4=1\n", 2, 2, ramp(2, 2, 3));
  EXPECT_EQ(global.dims, 1);
  EXPECT_THAT(values(global), ElementsAre(3, 7, 11));
}

TEST(BinaryOpTest, BroadcastsPerChannelAndRefusesMismatchedShapes) {
  ncnn::Mat a = filled(2, 1, 2, {1, 2, 3, 4});
  ncnn::Mat per_channel(2);
  per_channel[0] = 10;
  per_channel[1] = 20;
  EXPECT_THAT(values(run("BinaryOp add 2 1 a b out 0=0\n", 3, 3, a, per_channel)), ElementsAre(11, 12, 23, 24));
  ncnn::Mat along_w(3);
  along_w.fill(1.f);
  ncnn::Mat three_wide = filled(3, 1, 2, {1, 2, 3, 4, 5, 6});
  EXPECT_THAT(values(run("BinaryOp sub 2 1 a b out 0=1\n", 3, 3, three_wide, along_w)), ElementsAre(0, 1, 2, 3, 4, 5));

  ncnn::Net net;
  ASSERT_EQ(loadNet(net, "7767517\n3 3\nInput ia 0 1 a\nInput ib 0 1 b\nBinaryOp m 2 1 a b out 0=2\n"), 0);
  ncnn::Extractor ex = net.create_extractor();
  ex.input("a", ncnn::Mat(3, 2, 2));
  ex.input("b", ncnn::Mat(2, 2, 2));
  ncnn::Mat out;
  ::testing::internal::CaptureStderr();
  EXPECT_NE(ex.extract("out", out), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("do not broadcast"));
}

// Scalar steps after the input run as one pass in light mode (composed,
// rounded once), and stop at a layer that is not an affine step.
TEST(BinaryOpTest, ScalarChainsMatchTheStepsOneByOne) {
  const ncnn::Mat in = ramp(7, 3, 3, -10.f, 0.75f);
  struct Chain {
    std::string layers;
    int count;
    std::function<float(float)> want;
  };
  const Chain chains[] = {
      {"BinaryOp m 1 1 a x 0=2 1=1 2=0.5\nBinaryOp s 1 1 x out 0=1 1=1 2=3.0\n", 3,
       [](float v) { return v * 0.5f - 3.f; }},
      {"BinaryOp m 1 1 a x 0=0 1=1 2=2.0\nBinaryOp s 1 1 x y 0=2 1=1 2=-0.25\nReLU r 1 1 y out\n", 4,
       [](float v) { return std::max((v + 2.f) * -0.25f, 0.f); }},
      {"BinaryOp m 1 1 a x 0=2 1=1 2=4.0\nReLU r 1 1 x y\nBinaryOp a 1 1 y out 0=0 1=1 2=1.0\n", 4,
       [](float v) { return std::max(v * 4.f, 0.f) + 1.f; }},
      {"BinaryOp m 1 1 a x 0=3 1=1 2=4.0\nBinaryOp a 1 1 x out 0=0 1=1 2=1.0\n", 3, [](float v) { return v / 4.f + 1.f; }},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.layers);
    ncnn::Net net;
    const std::string text = "7767517\n" + std::to_string(chain.count) + " " + std::to_string(chain.count) +
                             "\nInput ia 0 1 a\n" + chain.layers;
    ASSERT_EQ(loadNet(net, text), 0);
    for (int light = 0; light < 2; light++) {
      ncnn::Extractor ex = net.create_extractor();
      ex.set_light_mode(light == 1);
      ex.input("a", in);
      ncnn::Mat out;
      ASSERT_EQ(ex.extract("out", out), 0);
      ASSERT_EQ(out.c, in.c);
      std::vector<float> want;
      for (float v : values(in)) want.push_back(chain.want(v));
      EXPECT_THAT(values(out), Pointwise(FloatNear(1e-5f), want)) << "light " << light;
    }
  }
}

TEST(ShapeLayersTest, CropSliceConcatReshape) {
  // Crop to a reference blob's size from the top-left corner.
  EXPECT_THAT(values(run("Crop c 2 1 a b out\n", 3, 3, ramp(3, 3, 1), ncnn::Mat(2, 2, 1))), ElementsAre(0, 1, 3, 4));
  // Crop by offset and size on a 1-D blob.
  ncnn::Mat line = ramp(3, 1, 1).reshape(3);
  ncnn::Mat one = run("Crop c 1 1 a out 0=1 3=1\n", 2, 2, line);
  EXPECT_EQ(one.dims, 1);
  EXPECT_THAT(values(one), ElementsAre(1));
  // -233 shares what remains among the outputs not yet filled.
  std::string slice = "Slice s 1 3 a x y z -23300=3,1,-233,-233\nConcat c 3 1 z y x out 0=0\n";
  ncnn::Mat joined = run(slice, 3, 5, ramp(1, 1, 4));
  EXPECT_THAT(values(joined), ElementsAre(2, 3, 1, 0));
  ncnn::Mat reshaped = run("Reshape r 1 1 a out 0=4 1=-1\n", 2, 2, ramp(2, 2, 2));
  EXPECT_EQ(reshaped.dims, 2);
  EXPECT_EQ(reshaped.h, 2);
  EXPECT_THAT(values(reshaped), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

TEST(ResampleTest, NearestAndBilinear) {
  ncnn::Mat two = filled(2, 1, 1, {1, 2});
  ncnn::Mat nearest = run("Interp i 1 1 a out 0=1 1=2.0 2=2.0\n", 2, 2, two);
  EXPECT_EQ(nearest.w, 4);
  EXPECT_EQ(nearest.h, 2);
  EXPECT_THAT(values(nearest), ElementsAre(1, 1, 2, 2, 1, 1, 2, 2));
  ncnn::Mat bilinear = run("Interp i 1 1 a out 0=2 3=1 4=4\n", 2, 2, filled(2, 1, 1, {0, 1}));
  EXPECT_THAT(values(bilinear), Pointwise(FloatNear(1e-6), std::vector<float>{0, 0.25f, 0.75f, 1}));
}

// Widths past the vector steps, doubling and other ratios, both ways,
// against the plain formulas: nearest takes source floor(o * in / out),
// bilinear samples at (o + 0.5) * in / out - 0.5, clamped to the edges.
TEST(ResampleTest, EverySizeMatchesThePlainFormula) {
  std::mt19937 rng(8);
  struct Size {
    int in_w, in_h, out_w, out_h;
  };
  for (const Size& z : {Size{11, 5, 22, 10}, Size{16, 3, 32, 6}, Size{9, 7, 4, 3}, Size{13, 13, 40, 20},
                        Size{40, 30, 12, 9}, Size{1, 4, 5, 8}, Size{6, 2, 12, 7}}) {
    SCOPED_TRACE(std::to_string(z.in_w) + "x" + std::to_string(z.in_h) + " to " + std::to_string(z.out_w) + "x" +
                 std::to_string(z.out_h));
    ncnn::Mat in(z.in_w, z.in_h, 2);
    for (int q = 0; q < 2; q++) {
      const std::vector<float> v = randomValues(rng, static_cast<size_t>(z.in_w) * z.in_h, -1.f, 1.f);
      std::copy(v.begin(), v.end(), in.channel(q).operator float*());
    }
    const std::string size = " 3=" + std::to_string(z.out_h) + " 4=" + std::to_string(z.out_w) + "\n";
    const ncnn::Mat nearest = run("Interp i 1 1 a out 0=1" + size, 2, 2, in);
    const ncnn::Mat bilinear = run("Interp i 1 1 a out 0=2" + size, 2, 2, in);
    auto at = [&](int q, int x, int y) { return in.channel(q)[static_cast<size_t>(y) * z.in_w + x]; };
    // Source position and right/lower weight along one axis.
    auto sample = [](int o, int n_in, int n_out, int* i0, int* i1, float* t) {
      float f = static_cast<float>((o + 0.5) * (static_cast<double>(n_in) / n_out) - 0.5);
      f = std::min(std::max(f, 0.f), static_cast<float>(n_in - 1));
      *i0 = static_cast<int>(std::floor(f));
      *i1 = std::min(*i0 + 1, n_in - 1);
      *t = f - static_cast<float>(*i0);
    };
    std::vector<float> want_nearest, want_bilinear;
    for (int q = 0; q < 2; q++)
      for (int y = 0; y < z.out_h; y++)
        for (int x = 0; x < z.out_w; x++) {
          want_nearest.push_back(at(q, std::min(x * z.in_w / z.out_w, z.in_w - 1), std::min(y * z.in_h / z.out_h, z.in_h - 1)));
          int x0, x1, y0, y1;
          float tx, ty;
          sample(x, z.in_w, z.out_w, &x0, &x1, &tx);
          sample(y, z.in_h, z.out_h, &y0, &y1, &ty);
          const float top = at(q, x0, y0) * (1 - tx) + at(q, x1, y0) * tx;
          const float bottom = at(q, x0, y1) * (1 - tx) + at(q, x1, y1) * tx;
          want_bilinear.push_back(top * (1 - ty) + bottom * ty);
        }
    EXPECT_THAT(values(nearest), ElementsAreArray(want_nearest));
    EXPECT_THAT(values(bilinear), Pointwise(FloatNear(1e-5), want_bilinear));
  }
}

TEST(ReductionLayersTest, SoftmaxAcrossChannelsAndWeightedEltwise) {
  ncnn::Mat logits = filled(1, 1, 2, {0, std::log(3.f)});
  EXPECT_THAT(values(run("Softmax s 1 1 a out\n", 2, 2, logits)),
              Pointwise(FloatNear(1e-6), std::vector<float>{0.25f, 0.75f}));
  ncnn::Mat sum = run("Eltwise e 2 1 a b out 0=1 -23301=2,2.0,-1.0\n", 3, 3, filled(2, 1, 1, {1, 2}),
                      filled(2, 1, 1, {5, 1}));
  EXPECT_THAT(values(sum), ElementsAre(-3, 3));
}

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
      {"Eltwise o 2 1 a b out 0=1 -23301=2,2.0,-1.0", true, {}, [](float a, float b, int) { return 2 * a - b; }},
      {"Eltwise o 2 1 a b out 0=2", true, {}, [](float a, float b, int) { return std::max(a, b); }},
      {"ReLU o 1 1 a out", false, {}, [](float a, float, int) { return std::max(a, 0.f); }},
      {"ReLU o 1 1 a out 0=0.25", false, {}, [](float a, float, int) { return a < 0 ? 0.25f * a : a; }},
      {"PReLU o 1 1 a out 0=2", false, {slope[0], slope[1]},
       [&](float a, float, int q) { return a < 0 ? slope[q] * a : a; }},
      {"PReLU o 1 1 a out 0=1", false, {slope[0]}, [&](float a, float, int) { return a < 0 ? slope[0] * a : a; }},
      {"Scale o 1 1 a out 0=2 1=1", false, {mul[0], mul[1], add[0], add[1]},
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
      const ncnn::Mat out = c.pair ? run(c.layer + "\n", 3, 3, a, b, w) : run(c.layer + "\n", 2, 2, a, ncnn::Mat(), w);
      EXPECT_THAT(values(out), Pointwise(FloatNear(1e-6), want));
    }
  }
}

// Across channels over whole planes (padded channel steps), with score
// gaps wide enough that the smaller exponentials underflow.
TEST(ReductionLayersTest, SoftmaxAcrossChannelsMatchesTheDefinitionAtEveryPosition) {
  for (int channels : {2, 3}) {
    ncnn::Mat logits(7, 5, channels);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-100.f, 100.f);
    for (int q = 0; q < channels; q++)
      for (int i = 0; i < 35; i++) logits.channel(q)[i] = i % 4 == 0 ? static_cast<float>(q) : dist(rng);
    std::vector<float> want;
    for (int q = 0; q < channels; q++)
      for (int i = 0; i < 35; i++) {
        double m = -1e30, sum = 0;
        for (int r = 0; r < channels; r++) m = std::max(m, static_cast<double>(logits.channel(r)[i]));
        for (int r = 0; r < channels; r++) sum += std::exp(logits.channel(r)[i] - m);
        want.push_back(static_cast<float>(std::exp(logits.channel(q)[i] - m) / sum));
      }
    EXPECT_THAT(values(run("Softmax s 1 1 a out\n", 2, 2, logits)), Pointwise(FloatNear(1e-6), want))
        << channels << " channels";
  }
}

TEST(DeconvolutionTest, ScattersEveryInputOverItsKernel) {
  Weights w;
  w.tagged({1, 2, 3, 4}).raw({0.5f});
  ncnn::Mat out = run("DeconvolutionDepthWise d 1 1 a out 0=1 1=2 3=2 5=1 6=4 7=1\n", 2, 2, filled(2, 1, 1, {1, 10}),
                      ncnn::Mat(), w);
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
  int kernel, stride, h, w;
  int left, right, top, bottom;
  int output_pad = 0;
  int act = 1;
};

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
  const int full_w = (s.w - 1) * s.stride + s.kernel + s.output_pad;
  const int full_h = (s.h - 1) * s.stride + s.kernel + s.output_pad;
  const int out_w = full_w - s.left - s.right, out_h = full_h - s.top - s.bottom;
  const auto activate = [&](double v) {
    if (s.act == 1) return std::max(0.0, v);
    if (s.act == 3) return std::min(0.5, std::max(-0.25, v));
    return 1.0 / (1.0 + std::exp(-v));
  };
  std::vector<float> want;
  for (int q = 0; q < channels; q++) {
    std::vector<double> full(static_cast<size_t>(full_w) * full_h, bias[static_cast<size_t>(q)]);
    for (int y = 0; y < s.h; y++)
      for (int x = 0; x < s.w; x++)
        for (int ky = 0; ky < s.kernel; ky++)
          for (int kx = 0; kx < s.kernel; kx++)
            full[static_cast<size_t>(y * s.stride + ky) * full_w + x * s.stride + kx] +=
                input.channel(q)[y * s.w + x] * weight[static_cast<size_t>(q * maxk + ky * s.kernel + kx)];
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++)
        want.push_back(static_cast<float>(activate(full[static_cast<size_t>(y + s.top) * full_w + x + s.left])));
  }
  Weights w;
  w.tagged(weight).raw(bias);
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
  const std::string pads = " 4=" + std::to_string(s.left) + " 15=" + std::to_string(s.right) + " 14=" +
                           std::to_string(s.top) + " 16=" + std::to_string(s.bottom) + " 18=" +
                           std::to_string(s.output_pad) + " 19=" + std::to_string(s.output_pad);
  const std::string act = " 9=" + std::to_string(s.act) + (s.act == 3 ? " -23310=2,-0.25,0.5" : "");
  ncnn::Mat out = run("DeconvolutionDepthWise d 1 1 a out 0=3 1=" + std::to_string(s.kernel) + " 3=" +
                          std::to_string(s.stride) + pads + " 5=1 6=" + std::to_string(weight.size()) + " 7=3" + act +
                          "\n",
                      2, 2, input, ncnn::Mat(), w);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-5), want));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeconvolutionShapeTest,
    ::testing::Combine(::testing::Values(DeconvShape{4, 2, 5, 37, 1, 1, 1, 1},       // long rows
                                         DeconvShape{4, 2, 1, 1, 1, 1, 1, 1},        // one input value
                                         DeconvShape{4, 2, 3, 6, 0, 0, 0, 0},        // no padding
                                         DeconvShape{4, 2, 4, 9, 2, 2, 2, 2},        // wide padding
                                         DeconvShape{4, 2, 6, 19, 3, 0, 1, 4},       // one side at a time
                                         DeconvShape{4, 2, 7, 8, 0, 5, 3, 0},        // cut from the end only
                                         DeconvShape{4, 2, 3, 17, 1, 2, 0, 1, 1},    // output padding
                                         DeconvShape{4, 2, 4, 24, 1, 1, 1, 1, 0, 3}, // clip
                                         DeconvShape{4, 2, 3, 11, 0, 1, 1, 0, 0, 4}, // sigmoid
                                         DeconvShape{6, 3, 4, 7, 1, 1, 1, 1},        // stride 3
                                         DeconvShape{3, 2, 5, 8, 1, 1, 1, 1}),       // odd kernel
                       ::testing::ValuesIn(nntest::kKernelVariants)));

// 2x2 max pooling of stride 2 against the plain maximum over each window
// (clipped to the input): rows longer than a vector, odd sizes whose last
// window is cut off when rounding up and dropped when rounding down.
class MaxPoolingTest : public ::testing::TestWithParam<std::tuple<std::tuple<int, int, int>, std::string>> {};

TEST_P(MaxPoolingTest, MatchesThePlainMaximum) {
  const auto [w, h, pad_mode] = std::get<0>(GetParam());
  ncnn::Mat in(w, h, 2);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < w * h; i++) in.channel(q)[i] = dist(rng);
  const int out_w = pad_mode == 0 ? (w + 1) / 2 : w / 2, out_h = pad_mode == 0 ? (h + 1) / 2 : h / 2;
  std::vector<float> want;
  for (int q = 0; q < 2; q++)
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++) {
        float m = -FLT_MAX;
        for (int iy = 2 * y; iy < std::min(2 * y + 2, h); iy++)
          for (int ix = 2 * x; ix < std::min(2 * x + 2, w); ix++) m = std::max(m, in.channel(q)[iy * w + ix]);
        want.push_back(m);
      }
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=2 2=2 5=" + std::to_string(pad_mode) + "\n", 2, 2, in);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  EXPECT_THAT(values(out), Pointwise(::testing::FloatEq(), want));
}

INSTANTIATE_TEST_SUITE_P(Shapes, MaxPoolingTest,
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
  const int out_w = (s.w + 2 * s.pad - s.kernel) / s.stride + 1;
  const int out_h = (s.h + 2 * s.pad - s.kernel) / s.stride + 1;
  std::vector<float> want;
  for (int q = 0; q < 3; q++)
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++) {
        float m = -FLT_MAX;
        for (int iy = std::max(0, y * s.stride - s.pad); iy < std::min(s.h, y * s.stride - s.pad + s.kernel); iy++)
          for (int ix = std::max(0, x * s.stride - s.pad); ix < std::min(s.w, x * s.stride - s.pad + s.kernel); ix++)
            m = std::max(m, in.channel(q)[iy * s.w + ix]);
        want.push_back(m);
      }
  ncnn::Mat out = run("Pooling p 1 1 a out 0=0 1=" + std::to_string(s.kernel) + " 2=" + std::to_string(s.stride) +
                          " 3=" + std::to_string(s.pad) + " 5=1\n",
                      2, 2, in);
  ASSERT_EQ(out.w, out_w);
  ASSERT_EQ(out.h, out_h);
  EXPECT_THAT(values(out), Pointwise(::testing::FloatEq(), want));
}

INSTANTIATE_TEST_SUITE_P(Windows, MaxWindowTest,
                         ::testing::Values(MaxWindow{16, 9, 9, 1, 4},   // padded to the same size
                                           MaxWindow{16, 9, 5, 1, 2}, MaxWindow{16, 9, 3, 1, 1},
                                           MaxWindow{11, 7, 3, 2, 0},   // strided, unpadded
                                           MaxWindow{10, 6, 3, 2, 1},   // strided, padded
                                           MaxWindow{4, 3, 7, 1, 3}));  // window wider than the input

TEST(DetectionOutputTest, DecodesOneBoxAndGivesAnEmptyBlobWithoutDetections) {
  const std::string layer =
      "Yolov3DetectionOutput y 1 1 a out 0=1 1=1 2=0.5 3=0.45 -23304=2,10.0,10.0 -23305=1,0.0 -23306=1,32.0\n";
  // One cell: tx, ty, tw, th = 0, objectness and class logit high.
  ncnn::Mat hit = filled(1, 1, 6, {0, 0, 0, 0, 20, 20});
  ncnn::Mat out = run(layer, 2, 2, hit);
  ASSERT_EQ(out.dims, 2);
  ASSERT_EQ(out.w, 6);
  ASSERT_EQ(out.h, 1);
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-5), std::vector<float>{1, 1, 0.34375f, 0.34375f, 0.65625f, 0.65625f}));
  // o = c = 0 gives 1 / (1 + 1 * 2) = 1/3, below the threshold.
  ncnn::Mat miss = run(layer, 2, 2, filled(1, 1, 6, {0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(miss.dims, 0);
  EXPECT_TRUE(miss.empty());
}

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

INSTANTIATE_TEST_SUITE_P(Shapes, InnerProductTest,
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
  const std::string layer =
      "InnerProduct fc 1 1 a out 0=" + std::to_string(kOutputs) + " 1=0 2=" + std::to_string(weight.size()) + "\n";
  for (const std::string& isa : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(isa.c_str())) continue;
    SCOPED_TRACE("kernels " + isa);
    ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
    ASSERT_EQ(out.w, kOutputs);
    for (int o = 0; o < kOutputs; o++) EXPECT_TRUE(std::isnan(out[o])) << "output " << o;
  }
  ncnn::kernels::forceIsa(nullptr);
}

struct ConvShape {
  int in_c, out_c, kernel, stride, pad, dilation, group, h, w;
};

// Plain loop over the definition, for comparison.
std::vector<float> naiveConvolution(const ConvShape& s, const std::vector<float>& in, const std::vector<float>& weight,
                                    const std::vector<float>& bias, int* out_h, int* out_w) {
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
  std::vector<float> in(static_cast<size_t>(s.in_c) * s.h * s.w), weight(static_cast<size_t>(s.out_c) *
                                                                            (s.in_c / s.group) * s.kernel * s.kernel),
      bias(static_cast<size_t>(s.out_c));
  for (float& v : in) v = dist(rng);
  for (float& v : weight) v = dist(rng);
  for (float& v : bias) v = dist(rng);
  int out_h = 0, out_w = 0;
  std::vector<float> want = naiveConvolution(s, in, weight, bias, &out_h, &out_w);

  const bool depthwise_type = s.group > 1;
  std::string layer = std::string(depthwise_type ? "ConvolutionDepthWise" : "Convolution") + " c 1 1 a out 0=" +
                      std::to_string(s.out_c) + " 1=" + std::to_string(s.kernel) + " 2=" + std::to_string(s.dilation) +
                      " 3=" + std::to_string(s.stride) + " 4=" + std::to_string(s.pad) + " 5=1 6=" +
                      std::to_string(weight.size()) + (depthwise_type ? " 7=" + std::to_string(s.group) : "") +
                      " 9=1\n";
  Weights w;
  w.tagged(weight).raw(bias);
  ncnn::Mat input(s.w, s.h, s.in_c);
  for (int q = 0; q < s.in_c; q++)
    std::memcpy(input.channel(q).data, in.data() + static_cast<size_t>(q) * s.h * s.w, sizeof(float) * s.h * s.w);
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
  ncnn::Mat out = run(layer, 2, 2, input, ncnn::Mat(), w);
  ncnn::kernels::forceIsa(nullptr);
  ASSERT_EQ(out.c, s.out_c);
  ASSERT_EQ(out.h, out_h);
  ASSERT_EQ(out.w, out_w);
  EXPECT_THAT(values(out), Pointwise(FloatNear(1e-4), want));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvolutionTest,
    ::testing::Combine(::testing::Values(ConvShape{3, 8, 3, 2, 1, 1, 1, 17, 23},   // strided, padded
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
                                         ConvShape{5, 64, 3, 1, 1, 1, 1, 3, 3},    // whole panels of rows
                                         ConvShape{5, 72, 3, 1, 1, 1, 1, 3, 3},    // a part-filled last panel
                                         ConvShape{4, 128, 3, 1, 1, 1, 2, 3, 3},   // grouped
                                         ConvShape{4, 64, 3, 2, 1, 1, 1, 5, 5},    // strided
                                         // 3x3 stride 1 with many channels each way, by 4x4 output tiles:
                                         ConvShape{16, 20, 3, 1, 1, 1, 1, 30, 41},  // padded, part-filled tiles
                                         ConvShape{16, 16, 3, 1, 0, 1, 1, 22, 27},  // no padding
                                         ConvShape{24, 17, 3, 1, 1, 1, 1, 50, 61},  // several blocks of tiles
                                         ConvShape{32, 24, 3, 1, 1, 1, 1, 6, 8},    // tile groups over two tile rows
                                         ConvShape{16, 16, 3, 1, 1, 1, 1, 40, 3}),  // rows narrower than a vector
                       ::testing::ValuesIn(nntest::kKernelVariants)));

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
    const std::string layer = "Convolution c 1 1 a out 0=" + std::to_string(kOut) + " 1=1 5=1 6=" +
                              std::to_string(weight.size()) + " " + act.params + "\n";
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
          sum += static_cast<double>(in[static_cast<size_t>(i) * kH * kW + p]) * weight[static_cast<size_t>(o) * kIn + i];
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
                FAIL() << isa.name << " m " << m << " stage " << stage_kind << " width " << n_valid << ": row " << r
                       << " column " << j << " is " << narrow[i] << ", not " << full[i];
            }
        }
      }
    }
  }
}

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
    ncnn::Mat out = run("ConvolutionDepthWise c 1 1 a out 0=2 1=3 3=" + std::to_string(stride) +
                            " 4=1 5=1 6=18 7=2 18=2.5\n",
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

// One read-write page between two inaccessible ones: a plane placed against
// either end of it faults on the first access past that end.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && mprotect(static_cast<char*>(p) + size_, size_, PROT_READ | PROT_WRITE) == 0)
      base_ = static_cast<char*>(p);
    else if (p != MAP_FAILED)
      munmap(p, 3 * size_);
  }
  ~GuardedPage() {
    if (base_) munmap(base_, 3 * size_);
  }
  bool ok() const { return base_ != nullptr; }
  float* begin() const { return reinterpret_cast<float*>(base_ + size_); }
  float* end() const { return reinterpret_cast<float*>(base_ + 2 * size_); }
  // n floats from the page's start, or ending at its end.
  float* place(size_t n, bool at_end) const { return at_end ? end() - n : begin(); }

 private:
  size_t size_;
  char* base_ = nullptr;
};

// The 3x3 depthwise kernel reads its zero padding implicitly and masks loads
// and stores at the plane edges. Every padding on every side (also unequal
// ones), widths below, at and past the vector spans (and 56, the widest row
// that has a kernel of its own; 63 and 89, where a stride-2 vector of
// sixteen floats would read the column after the row or lies inside it), and
// planes against an inaccessible page on either side: the plain sum, and
// nothing outside either plane read or written. Seven rows let a narrow
// plane's vectors span several rows.
TEST(DepthwiseKernelTest, StaysInsideBothPlanesForAnyPadding) {
  GuardedPage in_page, out_page;
  ASSERT_TRUE(in_page.ok() && out_page.ok());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  float w9[9];
  for (float& v : w9) v = dist(rng);
  const float bias = 0.25f, untouched = 1e30f;
  const ncnn::kernels::Activation none;
  const ncnn::kernels::RowStage no_stage;
  std::vector<int> widths = {56, 63, 89};
  for (int w = 1; w <= 40; w++) widths.push_back(w);
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (int stride = 1; stride <= 2; stride++)
      for (const int in_h : {1, 2, 3, 7})
        for (const int in_w : widths)
          for (int pads = 0; pads < 81; pads++) {
            const int left = pads % 3, right = pads / 3 % 3, top = pads / 9 % 3, bottom = pads / 27;
            if (in_w + left + right < 3 || in_h + top + bottom < 3) continue;
            const int out_w = (in_w + left + right - 3) / stride + 1, out_h = (in_h + top + bottom - 3) / stride + 1;
            const size_t in_n = static_cast<size_t>(in_w) * in_h, out_n = static_cast<size_t>(out_w) * out_h;
            for (const bool at_end : {false, true}) {
              float* in = in_page.place(in_n, at_end);
              for (size_t i = 0; i < in_n; i++) in[i] = dist(rng);
              std::fill(out_page.begin(), out_page.end(), untouched);
              float* out = out_page.place(out_n, at_end);
              isa.depthwise3x3(in, in_w, in_h, stride, left, top, out, out_w, out_h, w9, bias, none, no_stage, 0);
              const std::string where = std::string(isa.name) + " stride " + std::to_string(stride) + " input " +
                                        std::to_string(in_w) + "x" + std::to_string(in_h) + " pads l" +
                                        std::to_string(left) + " r" + std::to_string(right) + " t" +
                                        std::to_string(top) + " b" + std::to_string(bottom);
              for (const float* p = out_page.begin(); p < out_page.end(); p++)
                if ((p < out || p >= out + out_n) && *p != untouched) FAIL() << where << ": wrote outside the output";
              for (int y = 0; y < out_h; y++)
                for (int x = 0; x < out_w; x++) {
                  double want = bias;
                  for (int ky = 0; ky < 3; ky++)
                    for (int kx = 0; kx < 3; kx++) {
                      const int iy = y * stride + ky - top, ix = x * stride + kx - left;
                      if (iy >= 0 && iy < in_h && ix >= 0 && ix < in_w)
                        want += static_cast<double>(in[static_cast<size_t>(iy) * in_w + ix]) * w9[ky * 3 + kx];
                    }
                  const float got = out[static_cast<size_t>(y) * out_w + x];
                  if (std::fabs(got - want) > 1e-5) FAIL() << where << ": output " << x << "," << y << " is " << got
                                                           << ", not " << want;
                }
            }
          }
  }
}

// The activation and the per-channel stage applied by the 3x3 depthwise
// kernel, each combination the layers can ask for, against the plain loop:
// narrow and wide planes at stride 1, and stride 2.
TEST(DepthwiseKernelTest, AppliesTheActivationAndTheStage) {
  struct Plane {
    int w, h, stride;
  };
  const Plane planes[] = {{7, 5, 1}, {14, 14, 1}, {28, 3, 1}, {56, 4, 1}, {37, 6, 1}, {30, 7, 2}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  float w9[9];
  for (float& v : w9) v = dist(rng);
  const float bias = 0.1f;
  // Row 1 of the stage is the channel's.
  const float mul[2] = {0.f, 1.5f}, add[2] = {0.f, -0.25f}, neg[2] = {0.f, 0.2f};
  struct Stage {
    bool mul, neg, relu;
  };
  const Stage stages[] = {{false, false, false}, {true, false, false}, {true, true, false},
                          {true, false, true},   {false, true, false}, {false, false, true}};
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (const Plane& pl : planes)
      for (const int act_type : {0, 1, 2, 3})
        for (const Stage& st : stages) {
          if (act_type == 2 && (st.mul || st.neg || st.relu)) continue;
          ncnn::kernels::Activation act;
          act.type = act_type;
          act.p0 = act_type == 2 ? 0.1f : -0.5f;
          act.p1 = 0.5f;
          ncnn::kernels::RowStage stage;
          stage.mul = st.mul ? mul : nullptr;
          stage.add = st.mul ? add : nullptr;
          stage.neg = st.neg ? neg : nullptr;
          stage.relu = st.relu;
          const int out_w = (pl.w - 1) / pl.stride + 1, out_h = (pl.h - 1) / pl.stride + 1;
          std::vector<float> in(static_cast<size_t>(pl.w) * pl.h), out(static_cast<size_t>(out_w) * out_h);
          for (float& v : in) v = dist(rng);
          isa.depthwise3x3(in.data(), pl.w, pl.h, pl.stride, 1, 1, out.data(), out_w, out_h, w9, bias, act, stage, 1);
          const std::string where = std::string(isa.name) + " " + std::to_string(pl.w) + "x" + std::to_string(pl.h) +
                                    " stride " + std::to_string(pl.stride) + " activation " +
                                    std::to_string(act_type) + " stage " + std::to_string(&st - stages);
          for (int y = 0; y < out_h; y++)
            for (int x = 0; x < out_w; x++) {
              float sum = bias;
              for (int ky = 0; ky < 3; ky++)
                for (int kx = 0; kx < 3; kx++) {
                  const int iy = y * pl.stride + ky - 1, ix = x * pl.stride + kx - 1;
                  if (iy >= 0 && iy < pl.h && ix >= 0 && ix < pl.w)
                    sum += in[static_cast<size_t>(iy) * pl.w + ix] * w9[ky * 3 + kx];
                }
              float want = ncnn::kernels::activate(act, sum);
              if (st.mul) want = mul[1] * want + add[1];
              if (st.neg) want = std::max(want, 0.f) + neg[1] * std::min(want, 0.f);
              else if (st.relu) want = std::max(want, 0.f);
              const float got = out[static_cast<size_t>(y) * out_w + x];
              if (std::fabs(got - want) > 1e-5f) FAIL() << where << ": output " << x << "," << y << " is " << got
                                                        << ", not " << want;
            }
        }
  }
}

// The 3x3 stride-2 kernel for few input channels against the plain sum, on
// every variant (the layers take it only where it pays): odd and even
// sizes, rows narrower than a vector and last vectors of every width, part
// blocks of channels, padding of any value, each activation and stage. The
// same kernel run on bands of rows and single blocks of channels, as
// threads split it, gives the bits of one call over everything.
TEST(Conv3x3s2KernelTest, MatchesThePlainSumAndAnySplit) {
  struct Shape {
    int in_c, m, w, h, pad_left, pad_right, pad_top, pad_bottom;
  };
  const Shape shapes[] = {
      {3, 16, 29, 11, 1, 1, 1, 1},  // odd width: a last vector of three columns
      {3, 8, 40, 19, 1, 1, 1, 1},   // whole vectors, odd height
      {3, 24, 30, 12, 0, 0, 0, 0},  // no padding, a part block of channels
      {3, 5, 9, 7, 1, 2, 2, 1},     // fewer channels than a block, uneven padding
      {4, 16, 47, 9, 1, 1, 1, 1},   // four input channels
      {2, 12, 6, 5, 1, 1, 1, 1},    // rows narrower than a vector
      {3, 64, 38, 6, 1, 1, 1, 1},   // several blocks
  };
  struct Finish {
    int act;
    bool mul, neg, relu;
  };
  const Finish finishes[] = {{0, false, false, false}, {1, false, false, false}, {3, true, true, false},
                             {0, true, true, false},   {1, true, false, true},   {2, false, false, false}};
  std::mt19937 rng(21);
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (const Shape& s : shapes) {
      const int pw = s.w + s.pad_left + s.pad_right, ph = s.h + s.pad_top + s.pad_bottom;
      const int out_w = (pw - 3) / 2 + 1, out_h = (ph - 3) / 2 + 1;
      const float pad_value = &s - shapes == 3 ? 0.75f : 0.f;
      const size_t plane = static_cast<size_t>(pw) * ph;
      std::vector<float> padded(plane * s.in_c + ncnn::kernels::kConv3x3s2Slack, 0.f);
      for (int c = 0; c < s.in_c; c++)
        for (int y = 0; y < ph; y++)
          for (int x = 0; x < pw; x++) {
            const bool inside = y >= s.pad_top && y < s.pad_top + s.h && x >= s.pad_left && x < s.pad_left + s.w;
            padded[plane * c + static_cast<size_t>(y) * pw + x] = inside ? randomValues(rng, 1, -1.f, 1.f)[0] : pad_value;
          }
      const int k = s.in_c * 9;
      const std::vector<float> weight = randomValues(rng, static_cast<size_t>(s.m) * k, -1.f, 1.f);
      const std::vector<float> bias = randomValues(rng, s.m, -1.f, 1.f), mul = randomValues(rng, s.m, -2.f, 2.f),
                               add = randomValues(rng, s.m, -1.f, 1.f), neg = randomValues(rng, s.m, -0.5f, 0.5f);
      const int block = isa.conv3x3s2_block(s.m), blocks = (s.m + block - 1) / block;
      std::vector<float> packed(static_cast<size_t>(blocks) * k * block);
      isa.pack_conv3x3s2(weight.data(), s.m, s.in_c, block, packed.data());
      for (const Finish& f : finishes) {
        ncnn::kernels::Conv3x3s2Args g;
        g.in = padded.data();
        g.in_cstep = plane;
        g.in_w = pw;
        g.in_c = s.in_c;
        g.w_packed = packed.data();
        g.block = block;
        g.m = s.m;
        g.out_w = out_w;
        g.bias = bias.data();
        g.act.type = f.act;
        g.act.p0 = f.act == 2 ? 0.1f : -0.5f;
        g.act.p1 = 0.5f;
        g.stage.mul = f.mul ? mul.data() : nullptr;
        g.stage.add = f.mul ? add.data() : nullptr;
        g.stage.neg = f.neg ? neg.data() : nullptr;
        g.stage.relu = f.relu;
        // Guard values around each plane show any store outside it.
        const size_t out_plane = static_cast<size_t>(out_w) * out_h, cstep = out_plane + 5;
        std::vector<float> whole(cstep * s.m + 5, -7.f), split(cstep * s.m + 5, -7.f);
        g.out = whole.data() + 5;
        g.out_cstep = cstep;
        isa.conv3x3s2(g, 0, out_h, 0, blocks);
        g.out = split.data() + 5;
        for (int b = blocks - 1; b >= 0; b--)
          for (int y0 = 0; y0 < out_h; y0 += 2) isa.conv3x3s2(g, y0, std::min(out_h, y0 + 2), b, b + 1);
        const std::string where = std::string(isa.name) + " shape " + std::to_string(&s - shapes) + " finish " +
                                  std::to_string(&f - finishes);
        ASSERT_EQ(std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float)), 0) << where;
        for (size_t i = 0; i < whole.size(); i++) {
          const size_t at = i < 5 ? 0 : (i - 5) % cstep;
          if (i < 5 || at >= out_plane) {
            ASSERT_EQ(whole[i], -7.f) << where << ": stored outside, at " << i;
          }
        }
        for (int o = 0; o < s.m; o++)
          for (int y = 0; y < out_h; y++)
            for (int x = 0; x < out_w; x++) {
              double sum = bias[static_cast<size_t>(o)];
              for (int c = 0; c < s.in_c; c++)
                for (int ky = 0; ky < 3; ky++)
                  for (int kx = 0; kx < 3; kx++)
                    sum += static_cast<double>(padded[plane * c + static_cast<size_t>(2 * y + ky) * pw + 2 * x + kx]) *
                           weight[static_cast<size_t>(o) * k + c * 9 + ky * 3 + kx];
              float want = ncnn::kernels::activate(g.act, static_cast<float>(sum));
              if (f.mul) want = mul[static_cast<size_t>(o)] * want + add[static_cast<size_t>(o)];
              if (f.neg) want = std::max(want, 0.f) + neg[static_cast<size_t>(o)] * std::min(want, 0.f);
              else if (f.relu) want = std::max(want, 0.f);
              const float got = whole[5 + cstep * o + static_cast<size_t>(y) * out_w + x];
              if (std::fabs(got - want) > 1e-4f * std::max(1.f, std::fabs(want)))
                FAIL() << where << ": channel " << o << " output " << x << "," << y << " is " << got << ", not "
                       << want;
            }
      }
    }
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
  const std::string conv = std::string(s.group > 1 ? "ConvolutionDepthWise" : "Convolution") + " c 1 1 a x 0=" +
                           std::to_string(s.out_c) + " 1=" + std::to_string(s.kernel) + " 3=" +
                           std::to_string(s.stride) + " 4=" + std::to_string(s.pad) + " 5=1 6=" +
                           std::to_string(weight.size()) + (s.group > 1 ? " 7=" + std::to_string(s.group) : "") + "\n";
  // Weights of the per-channel layers, by kind.
  auto batchNorm = [&](Weights& w) {
    w.raw(random(oc, 0.5f, 2.f)).raw(random(oc, -1.f, 1.f)).raw(random(oc, 0.5f, 2.f)).raw(random(oc, -1.f, 1.f));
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
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z out 0=" + c + "\n", 5,
       {batchNorm, scale, slopes}, {}},
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y out 0=" + c + " 1=1\n", 4, {batchNorm, scale}, {}},
      // Scalar steps as affine layers of every channel.
      {"BinaryOp m 1 1 x y 0=2 1=1 2=0.5\nBinaryOp s 1 1 y z 0=1 1=1 2=0.25\nReLU re 1 1 z out\n", 5, {}, {}},
      // The middle blob is extracted first: the chain may fuse only after it.
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z out 0=" + c + "\n", 5,
       {batchNorm, scale, slopes}, {"y"}},
      // The middle blob has a second consumer, so it must exist whole.
      {"BatchNorm bn 1 1 x y 0=" + c + "\nScale sc 1 1 y z 0=" + c + " 1=1\nPReLU pr 1 1 z p 0=" + c +
           "\nEltwise add 2 1 p y out 0=1\n", 6,
       {batchNorm, scale, slopes}, {}},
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
    if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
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
                                         ConvShape{4, 72, 3, 1, 1, 1, 1, 3, 3}),   // many channels, few positions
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
      "Convolution pw 1 1 a b 0=" + m + " 1=1 5=1 6=" + std::to_string(mid * s.in_c) + " 9=3 -23310=2,0.0,6.0\n"
      "BatchNorm bn1 1 1 b c 0=" + m + "\nPReLU pr 1 1 c d 0=" + m + "\n"
      "ConvolutionDepthWise dw 1 1 d e 0=" + m + " 1=3 3=" + std::to_string(s.stride) +
      " 4=1 14=" + std::to_string(s.pad_top) + " 16=" + std::to_string(s.pad_bottom) + " 5=1 6=" +
      std::to_string(mid * 9) + " 7=" + m + "\n"
      "BatchNorm bn2 1 1 e f 0=" + m + "\nReLU re 1 1 f g\nSplit sp 1 1 g out\n";
  Weights w;
  w.tagged(random(mid * s.in_c, -1.f, 1.f)).raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, 0.5f, 2.f)).raw(random(mid, -1.f, 1.f)).raw(random(mid, 0.5f, 2.f)).raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, -0.5f, 0.5f));
  w.tagged(random(mid * 9, -1.f, 1.f)).raw(random(mid, -1.f, 1.f));
  w.raw(random(mid, 0.5f, 2.f)).raw(random(mid, -1.f, 1.f)).raw(random(mid, 0.5f, 2.f)).raw(random(mid, -1.f, 1.f));
  if (!ncnn::kernels::forceIsa(std::get<1>(GetParam()).c_str())) GTEST_SKIP() << "kernels do not run on this CPU";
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
    ::testing::Combine(::testing::Values(ChainShape{8, 32, 72, 64, 1, 1, 1},    // stride 1: bands of the flat walk
                                         ChainShape{8, 32, 73, 64, 2, 1, 1},    // stride 2, odd height
                                         ChainShape{4, 48, 50, 61, 1, 1, 1},    // width without a short mask repeat
                                         ChainShape{16, 24, 100, 57, 2, 0, 0},  // epilogue in registers, no padding
                                         ChainShape{16, 24, 90, 60, 1, 0, 2},   // uneven padding
                                         ChainShape{8, 32, 96, 56, 1, 1, 1},    // rows of a width unrolled whole
                                         ChainShape{4, 256, 42, 14, 1, 1, 1}),  // short rows, many planes
                       ::testing::ValuesIn(nntest::kKernelVariants)));

}  // namespace
