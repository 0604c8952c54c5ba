// BinaryOp: broadcasting, and chains of scalar steps.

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

// Channel q of a gets per_channel[q] added: 1+10, 2+10, 3+20 and 4+20 give 11, 12, 23 and 24.
TEST(BinaryOpTest, BroadcastsPerChannelAndRefusesMismatchedShapes) {
  ncnn::Mat a = filled(2, 1, 2, {1, 2, 3, 4});
  ncnn::Mat per_channel(2);
  per_channel[0] = 10;
  per_channel[1] = 20;
  EXPECT_THAT(values(run("BinaryOp add 2 1 a b out 0=0\n", 3, 3, a, per_channel)),
              ElementsAre(11, 12, 23, 24));
  ncnn::Mat along_w(3);
  along_w.fill(1.f);
  ncnn::Mat three_wide = filled(3, 1, 2, {1, 2, 3, 4, 5, 6});
  // A vector as wide as the rows is taken from each row of every channel, so subtracting ones from
  // 1..6 gives 0..5.
  EXPECT_THAT(values(run("BinaryOp sub 2 1 a b out 0=1\n", 3, 3, three_wide, along_w)),
              ElementsAre(0, 1, 2, 3, 4, 5));

  ncnn::Net net;
  // Widths 3 and 2 differ and neither side is a scalar or per-channel vector, so extraction must
  // fail and report it on stderr.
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
  // Sixty-three values from -10 up to 36.5 in steps of 0.75, so the ReLU in the chains clips some
  // and passes others.
  const ncnn::Mat in = ramp(7, 3, 3, -10.f, 0.75f);
  struct Chain {
    std::string layers;
    int count;
    std::function<float(float)> want;
  };
  // With 1=1 the operand is the scalar in 2=; the expected functions show 0=0 adding, 0=1
  // subtracting, 0=2 multiplying and 0=3 dividing. Each count is the Input plus the chain's
  // layers, and it equals the blob count.
  const Chain chains[] = {
      {"BinaryOp m 1 1 a x 0=2 1=1 2=0.5\nBinaryOp s 1 1 x out 0=1 1=1 2=3.0\n", 3,
       [](float v) { return v * 0.5f - 3.f; }},
      {"BinaryOp m 1 1 a x 0=0 1=1 2=2.0\nBinaryOp s 1 1 x y 0=2 1=1 2=-0.25\nReLU r 1 1 y out\n", 4,
       [](float v) { return std::max((v + 2.f) * -0.25f, 0.f); }},
      {"BinaryOp m 1 1 a x 0=2 1=1 2=4.0\nReLU r 1 1 x y\nBinaryOp a 1 1 y out 0=0 1=1 2=1.0\n", 4,
       [](float v) { return std::max(v * 4.f, 0.f) + 1.f; }},
      {"BinaryOp m 1 1 a x 0=3 1=1 2=4.0\nBinaryOp a 1 1 x out 0=0 1=1 2=1.0\n", 3,
       [](float v) { return v / 4.f + 1.f; }},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.layers);
    ncnn::Net net;
    const std::string text = "7767517\n" + std::to_string(chain.count) + " " + std::to_string(chain.count) +
                             "\nInput ia 0 1 a\n" + chain.layers;
    ASSERT_EQ(loadNet(net, text), 0);
    // Both modes must give the step-by-step values, so composing the steps in light mode may
    // change results only by rounding.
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

}  // namespace
