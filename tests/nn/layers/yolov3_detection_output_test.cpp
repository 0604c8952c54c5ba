// Yolov3DetectionOutput: one decoded box, and no detections.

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

TEST(DetectionOutputTest, DecodesOneBoxAndGivesAnEmptyBlobWithoutDetections) {
  const std::string layer =
      "Yolov3DetectionOutput y 1 1 a out 0=1 1=1 2=0.5 3=0.45 -23304=2,10.0,10.0 -23305=1,0.0 "
      "-23306=1,32.0\n";
  // One cell: tx, ty, tw, th = 0, objectness and class logit high.
  ncnn::Mat hit = filled(1, 1, 6, {0, 0, 0, 0, 20, 20});
  ncnn::Mat out = run(layer, 2, 2, hit);
  ASSERT_EQ(out.dims, 2);
  ASSERT_EQ(out.w, 6);
  ASSERT_EQ(out.h, 1);
  EXPECT_THAT(values(out),
              Pointwise(FloatNear(1e-5), std::vector<float>{1, 1, 0.34375f, 0.34375f, 0.65625f, 0.65625f}));
  // o = c = 0 gives 1 / (1 + 1 * 2) = 1/3, below the threshold.
  ncnn::Mat miss = run(layer, 2, 2, filled(1, 1, 6, {0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(miss.dims, 0);
  EXPECT_TRUE(miss.empty());
}

}  // namespace
