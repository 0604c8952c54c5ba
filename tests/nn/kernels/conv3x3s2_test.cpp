// The 3x3 stride-2 kernel for few input channels against the plain sum and
// any split of rows and channel blocks.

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
            const bool inside =
                y >= s.pad_top && y < s.pad_top + s.h && x >= s.pad_left && x < s.pad_left + s.w;
            padded[plane * c + static_cast<size_t>(y) * pw + x] =
                inside ? randomValues(rng, 1, -1.f, 1.f)[0] : pad_value;
          }
      const int k = s.in_c * 9;
      const std::vector<float> weight = randomValues(rng, static_cast<size_t>(s.m) * k, -1.f, 1.f);
      const std::vector<float> bias = randomValues(rng, s.m, -1.f, 1.f),
                               mul = randomValues(rng, s.m, -2.f, 2.f),
                               add = randomValues(rng, s.m, -1.f, 1.f),
                               neg = randomValues(rng, s.m, -0.5f, 0.5f);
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
        const std::string where = std::string(isa.name) + " shape " + std::to_string(&s - shapes) +
                                  " finish " + std::to_string(&f - finishes);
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
                    sum += static_cast<double>(
                               padded[plane * c + static_cast<size_t>(2 * y + ky) * pw + 2 * x + kx]) *
                           weight[static_cast<size_t>(o) * k + c * 9 + ky * 3 + kx];
              float want = ncnn::kernels::activate(g.act, static_cast<float>(sum));
              if (f.mul) want = mul[static_cast<size_t>(o)] * want + add[static_cast<size_t>(o)];
              if (f.neg)
                want = std::max(want, 0.f) + neg[static_cast<size_t>(o)] * std::min(want, 0.f);
              else if (f.relu)
                want = std::max(want, 0.f);
              const float got = whole[5 + cstep * o + static_cast<size_t>(y) * out_w + x];
              if (std::fabs(got - want) > 1e-4f * std::max(1.f, std::fabs(want)))
                FAIL() << where << ": channel " << o << " output " << x << "," << y << " is " << got
                       << ", not " << want;
            }
      }
    }
  }
}

}  // namespace
