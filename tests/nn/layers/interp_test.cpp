// Interp: nearest and bilinear resampling against the plain formulas.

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

// Nearest mode with scale 2.0 on both axes turns the 2x1 input into 4x2, repeating each value.
TEST(ResampleTest, NearestAndBilinear) {
  ncnn::Mat two = filled(2, 1, 1, {1, 2});
  ncnn::Mat nearest = run("Interp i 1 1 a out 0=1 1=2.0 2=2.0\n", 2, 2, two);
  EXPECT_EQ(nearest.w, 4);
  EXPECT_EQ(nearest.h, 2);
  EXPECT_THAT(values(nearest), ElementsAre(1, 1, 2, 2, 1, 1, 2, 2));
  // Bilinear to width 4 samples at (o+0.5)*2/4-0.5. This gives -0.25 (clamped to 0), 0.25, 0.75
  // and 1.25 (clamped to 1), so the outputs are 0, 0.25, 0.75, 1.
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
  // Sizes include upscaling, downscaling (9x7 to 4x3), mixed ratios, and a 1-wide input where
  // every column samples source 0.
  for (const Size& z : {Size{11, 5, 22, 10}, Size{16, 3, 32, 6}, Size{9, 7, 4, 3}, Size{13, 13, 40, 20},
                        Size{40, 30, 12, 9}, Size{1, 4, 5, 8}, Size{6, 2, 12, 7}}) {
    SCOPED_TRACE(std::to_string(z.in_w) + "x" + std::to_string(z.in_h) + " to " + std::to_string(z.out_w) +
                 "x" + std::to_string(z.out_h));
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
      // For 9 to 4, output 0 samples at 0.5*2.25-0.5 = 0.625, so i0 = 0, i1 = 1 and t = 0.625.
      float f = static_cast<float>((o + 0.5) * (static_cast<double>(n_in) / n_out) - 0.5);
      // Clamping keeps the edge samples inside the input. For n_in = 1, i0 and i1 are both 0.
      f = std::min(std::max(f, 0.f), static_cast<float>(n_in - 1));
      *i0 = static_cast<int>(std::floor(f));
      *i1 = std::min(*i0 + 1, n_in - 1);
      *t = f - static_cast<float>(*i0);
    };
    std::vector<float> want_nearest, want_bilinear;
    for (int q = 0; q < 2; q++)
      for (int y = 0; y < z.out_h; y++)
        for (int x = 0; x < z.out_w; x++) {
          // Integer division floors: for 9 to 4, x = 3 reads 27/4 = 6. The min guards against
          // reading past the last source.
          want_nearest.push_back(
              at(q, std::min(x * z.in_w / z.out_w, z.in_w - 1), std::min(y * z.in_h / z.out_h, z.in_h - 1)));
          int x0, x1, y0, y1;
          float tx, ty;
          sample(x, z.in_w, z.out_w, &x0, &x1, &tx);
          sample(y, z.in_h, z.out_h, &y0, &y1, &ty);
          const float top = at(q, x0, y0) * (1 - tx) + at(q, x1, y0) * tx;
          const float bottom = at(q, x0, y1) * (1 - tx) + at(q, x1, y1) * tx;
          want_bilinear.push_back(top * (1 - ty) + bottom * ty);
        }
    // Nearest only copies input values, so it must match exactly.
    EXPECT_THAT(values(nearest), ElementsAreArray(want_nearest));
    EXPECT_THAT(values(bilinear), Pointwise(FloatNear(1e-5), want_bilinear));
  }
}

}  // namespace
