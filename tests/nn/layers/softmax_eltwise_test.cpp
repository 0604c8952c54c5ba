// Softmax across channels and the weighted Eltwise sum.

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

TEST(ReductionLayersTest, SoftmaxAcrossChannelsAndWeightedEltwise) {
  // Logits 0 and ln 3 exponentiate to 1 and 3, which sum to 4, so softmax across the two channels
  // gives 0.25 and 0.75.
  ncnn::Mat logits = filled(1, 1, 2, {0, std::log(3.f)});
  EXPECT_THAT(values(run("Softmax s 1 1 a out\n", 2, 2, logits)),
              Pointwise(FloatNear(1e-6), std::vector<float>{0.25f, 0.75f}));
  // Operation 1 with coefficients 2 and -1 gives 2a - b: 2*1 - 5 = -3 and 2*2 - 1 = 3.
  ncnn::Mat sum = run("Eltwise e 2 1 a b out 0=1 -23301=2,2.0,-1.0\n", 3, 3, filled(2, 1, 1, {1, 2}),
                      filled(2, 1, 1, {5, 1}));
  EXPECT_THAT(values(sum), ElementsAre(-3, 3));
}

// Across channels over whole planes (padded channel steps), with score
// gaps wide enough that the smaller exponentials underflow.
TEST(ReductionLayersTest, SoftmaxAcrossChannelsMatchesTheDefinitionAtEveryPosition) {
  for (int channels : {2, 3}) {
    ncnn::Mat logits(7, 5, channels);
    // Seeded inside the loop, so both channel counts draw the same sequence.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-100.f, 100.f);
    // Every fourth position holds the channel index, giving small gaps there; the others span 200
    // units.
    for (int q = 0; q < channels; q++)
      for (int i = 0; i < 35; i++) logits.channel(q)[i] = i % 4 == 0 ? static_cast<float>(q) : dist(rng);
    std::vector<float> want;
    for (int q = 0; q < channels; q++)
      for (int i = 0; i < 35; i++) {
        // Subtracting the per-position maximum makes the largest term exp(0) = 1, so the double
        // sum is at least 1.
        double m = -1e30, sum = 0;
        for (int r = 0; r < channels; r++) m = std::max(m, static_cast<double>(logits.channel(r)[i]));
        for (int r = 0; r < channels; r++) sum += std::exp(logits.channel(r)[i] - m);
        want.push_back(static_cast<float>(std::exp(logits.channel(q)[i] - m) / sum));
      }
    // Two layers and two blobs: the input and the softmax.
    EXPECT_THAT(values(run("Softmax s 1 1 a out\n", 2, 2, logits)), Pointwise(FloatNear(1e-6), want))
        << channels << " channels";
  }
}

}  // namespace
