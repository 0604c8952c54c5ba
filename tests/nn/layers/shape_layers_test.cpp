// The layers that only move values: Crop, Slice, Concat and Reshape.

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

TEST(ShapeLayersTest, CropSliceConcatReshape) {
  // Crop to a reference blob's size from the top-left corner.
  EXPECT_THAT(values(run("Crop c 2 1 a b out\n", 3, 3, ramp(3, 3, 1), ncnn::Mat(2, 2, 1))),
              ElementsAre(0, 1, 3, 4));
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

}  // namespace
