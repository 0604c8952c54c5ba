// Pixel conversions into Mats, the fixed-point resize, normalisation, and the
// Mat storage rules they rely on.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mat.h"
#include "net_fixture.h"

namespace {

using nntest::values;
using ::testing::ElementsAre;

// Two pixels of (10, 20, 30) and (200, 100, 50), rows padded to 8 bytes.
const unsigned char kRgb[] = {10, 20, 30, 200, 100, 50, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};

TEST(FromPixelsTest, ChannelOrderAndGrey) {
  ncnn::Mat rgb = ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB, 2, 2, 8);
  ASSERT_EQ(rgb.c, 3);
  EXPECT_THAT(values(rgb), ElementsAre(10, 200, 1, 4, 20, 100, 2, 5, 30, 50, 3, 6));
  // BGR input is taken in memory order too; only the conversions swap.
  EXPECT_EQ(values(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_BGR, 2, 2, 8)), values(rgb));
  ncnn::Mat swapped = ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB2BGR, 2, 2, 8);
  EXPECT_THAT(values(swapped), ElementsAre(30, 50, 3, 6, 20, 100, 2, 5, 10, 200, 1, 4));
  EXPECT_EQ(values(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_BGR2RGB, 2, 2, 8)), values(swapped));

  ncnn::Mat grey = ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB2GRAY, 2, 1, 8);
  ASSERT_EQ(grey.c, 1);
  // (77 R + 150 G + 29 B) >> 8
  EXPECT_THAT(values(grey),
              ElementsAre((77 * 10 + 150 * 20 + 29 * 30) >> 8, (77 * 200 + 150 * 100 + 29 * 50) >> 8));
  ncnn::Mat grey_bgr = ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_BGR2GRAY, 2, 1, 8);
  EXPECT_THAT(values(grey_bgr),
              ElementsAre((77 * 30 + 150 * 20 + 29 * 10) >> 8, (77 * 50 + 150 * 100 + 29 * 200) >> 8));
  const unsigned char white[] = {255, 255, 255};
  EXPECT_THAT(values(ncnn::Mat::from_pixels(white, ncnn::Mat::PIXEL_RGB2GRAY, 1, 1)), ElementsAre(255));
  EXPECT_THAT(values(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_GRAY, 3, 1)), ElementsAre(10, 20, 30));
}

// Rows long enough for whole vectors of pixels and a remainder, in every
// conversion that keeps each byte: plane q holds byte order[q] of a pixel.
TEST(FromPixelsTest, LongRowsKeepEveryByteInItsPlane) {
  const int w = 37, h = 3;
  struct Case {
    int type, channels;
    std::vector<int> order;
  };
  const Case cases[] = {{ncnn::Mat::PIXEL_RGB, 3, {0, 1, 2}},     {ncnn::Mat::PIXEL_BGR, 3, {0, 1, 2}},
                        {ncnn::Mat::PIXEL_RGB2BGR, 3, {2, 1, 0}}, {ncnn::Mat::PIXEL_BGR2RGB, 3, {2, 1, 0}},
                        {ncnn::Mat::PIXEL_GRAY, 1, {0}},          {ncnn::Mat::PIXEL_GRAY2RGB, 1, {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    const int stride = w * c.channels + 5;
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * h);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<unsigned char>(i * 7 + 3);
    const ncnn::Mat m = ncnn::Mat::from_pixels(pixels.data(), c.type, w, h, stride);
    ASSERT_EQ(m.c, static_cast<int>(c.order.size()));
    std::vector<float> want;
    for (int order : c.order)
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          want.push_back(pixels[static_cast<size_t>(y) * stride + x * c.channels + order]);
    EXPECT_EQ(values(m), want);
  }
}

TEST(FromPixelsTest, InvalidArgumentsGiveAnEmptyMat) {
  EXPECT_TRUE(ncnn::Mat::from_pixels(nullptr, ncnn::Mat::PIXEL_RGB, 2, 2).empty());
  EXPECT_TRUE(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB, 0, 2).empty());
  EXPECT_TRUE(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB, 2, 2, 5).empty());  // stride too small
  EXPECT_TRUE(ncnn::Mat::from_pixels(kRgb, 99, 2, 2).empty());
  EXPECT_TRUE(ncnn::Mat::from_pixels_resize(kRgb, ncnn::Mat::PIXEL_RGB, 2, 2, 8, 0, 4).empty());
}

TEST(FromPixelsResizeTest, SameSizeIsAPlainConversionAndConstantsStayConstant) {
  EXPECT_EQ(values(ncnn::Mat::from_pixels_resize(kRgb, ncnn::Mat::PIXEL_RGB, 2, 2, 8, 2, 2)),
            values(ncnn::Mat::from_pixels(kRgb, ncnn::Mat::PIXEL_RGB, 2, 2, 8)));
  std::vector<unsigned char> flat(7 * 5 * 3, 255);
  ncnn::Mat up = ncnn::Mat::from_pixels_resize(flat.data(), ncnn::Mat::PIXEL_RGB, 7, 5, 13, 11);
  ASSERT_EQ(up.w, 13);
  ASSERT_EQ(up.h, 11);
  for (float v : values(up)) ASSERT_EQ(v, 255.f);
  ncnn::Mat down = ncnn::Mat::from_pixels_resize(flat.data(), ncnn::Mat::PIXEL_RGB2GRAY, 7, 5, 3, 2);
  ASSERT_EQ(down.c, 1);
  for (float v : values(down)) ASSERT_EQ(v, 255.f);
}

TEST(FromPixelsResizeTest, FixedPointBilinearTruncates) {
  // A horizontal ramp 0 -> 255 doubled in width; exact values would be
  // 0, 63.75, 191.25, 255: the weights are 1/2048 steps, the shifts floor.
  const unsigned char grey[] = {0, 255, 0, 255};
  ncnn::Mat out = ncnn::Mat::from_pixels_resize(grey, ncnn::Mat::PIXEL_GRAY, 2, 2, 4, 2);
  EXPECT_THAT(values(out), ElementsAre(0, 64, 191, 255, 0, 64, 191, 255));
}

TEST(NormalizeTest, MeanNormOrBothFused) {
  const float mean[] = {127.5f, 1.f};
  const float norm[] = {0.0078125f, 3.f};
  ncnn::Mat m = nntest::filled(1, 1, 2, {255.f, 2.f});
  ncnn::Mat a = m.clone();
  a.substract_mean_normalize(mean, nullptr);
  EXPECT_THAT(values(a), ElementsAre(127.5f, 1.f));
  ncnn::Mat b = m.clone();
  b.substract_mean_normalize(nullptr, norm);
  EXPECT_THAT(values(b), ElementsAre(255.f * 0.0078125f, 6.f));
  ncnn::Mat c = m.clone();
  c.substract_mean_normalize(mean, norm);
  EXPECT_THAT(values(c),
              ElementsAre(std::fma(255.f, 0.0078125f, -127.5f * 0.0078125f), std::fma(2.f, 3.f, -3.f)));
  // With an inexact factor the result must still equal one fused multiply-add.
  ncnn::Mat d(64, 1, 1);
  for (int i = 0; i < 64; i++) d[static_cast<size_t>(i)] = static_cast<float>(i * 4 + 1);
  const float third = 1.f / 3.f, mid = 100.f;
  d.substract_mean_normalize(&mid, &third);
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(d[static_cast<size_t>(i)], std::fma(static_cast<float>(i * 4 + 1), third, -mid * third));
  // Neither given: unchanged.
  ncnn::Mat e = m.clone();
  e.substract_mean_normalize(nullptr, nullptr);
  EXPECT_EQ(values(e), values(m));
}

TEST(MatTest, CopiesShareCloneCopiesReshapeDropsChannelPadding) {
  ncnn::Mat m(3, 1, 2);  // 3 values per channel, padded to 4
  EXPECT_EQ(m.cstep, 4u);
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < 3; i++) m.channel(q)[i] = static_cast<float>(q * 10 + i);
  ncnn::Mat shared = m;
  ncnn::Mat deep = m.clone();
  m.channel(0)[0] = 99.f;
  EXPECT_EQ(shared.channel(0)[0], 99.f);
  EXPECT_EQ(deep.channel(0)[0], 0.f);
  ncnn::Mat flat = deep.reshape(6);
  EXPECT_EQ(flat.dims, 1);
  EXPECT_THAT(values(flat), ElementsAre(0, 1, 2, 10, 11, 12));
  EXPECT_TRUE(deep.reshape(7).empty());
  ncnn::Mat back = flat.reshape(3, 1, 2);
  EXPECT_EQ(back.channel(1)[0], 10.f);
  EXPECT_EQ(back.total(), 8u);
}

// A 3-D reshape to other channel counts keeps the dense order of the
// elements while both sides have padded channel steps.
TEST(MatTest, ReshapeAcrossChannelCountsKeepsTheDenseOrder) {
  ncnn::Mat m(15, 15, 4);
  for (int q = 0; q < 4; q++)
    for (int i = 0; i < 225; i++) m.channel(q)[i] = static_cast<float>(q * 225 + i);
  const struct { int w, h, c; } shapes[] = {{15, 30, 2}, {5, 15, 12}, {25, 4, 9}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c);
    const ncnn::Mat r = m.reshape(s.w, s.h, s.c);
    ASSERT_EQ(r.c, s.c);
    const int plane = s.w * s.h;
    for (int q = 0; q < s.c; q++)
      for (int i = 0; i < plane; i++)
        ASSERT_EQ(r.channel(q)[i], static_cast<float>(q * plane + i)) << q << " " << i;
  }
}

// Released buffers are handed out again: whatever the order of releases and
// requests over several sizes, no two live Mats share storage, and every one
// stays 64-byte aligned.
TEST(MatTest, ReusedBuffersAreNeverShared) {
  const int sizes[] = {3, 100, 1000, 5000, 20000};
  std::vector<ncnn::Mat> live;
  std::vector<float> mark;
  float next_mark = 1.f;
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 15; i++) {
      live.emplace_back(sizes[(i + round) % 5]);
      mark.push_back(next_mark++);
      live.back().fill(mark.back());
    }
    // Release every other one, then the next round asks again.
    for (size_t i = live.size(); i-- > 0;)
      if (i % 2 == static_cast<size_t>(round % 2)) {
        live.erase(live.begin() + static_cast<long>(i));
        mark.erase(mark.begin() + static_cast<long>(i));
      }
    for (size_t i = 0; i < live.size(); i++) {
      const float* p = live[i];
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
      for (int j = 0; j < live[i].w; j++) ASSERT_EQ(p[j], mark[i]) << "round " << round << " mat " << i;
    }
  }
}

// Planes whose size is a multiple of 4 KB (48x64, 72x128) would put the rows
// a kernel reads from consecutive channels into the same cache sets; their
// stride is padded to an odd multiple of 64 bytes, and every view that
// treats the channels as one run must drop that padding.
TEST(MatTest, LargePlanesGetAStrideThatSpreadsOverTheCacheSets) {
  const struct { int w, h; } shapes[] = {{64, 48}, {128, 72}, {32, 24}, {16, 16}, {56, 56}, {15, 15}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    ncnn::Mat m(s.w, s.h, 3);
    const size_t plane = static_cast<size_t>(s.w) * s.h;
    ASSERT_GE(m.cstep, plane);
    EXPECT_EQ(m.cstep % 4, 0u);
    if (plane >= 256) {
      EXPECT_EQ(m.cstep * sizeof(float) % 128, 64u);
      EXPECT_LT(m.cstep, plane + 32);
    } else {
      EXPECT_LT(m.cstep, plane + 4);
    }
    for (int q = 0; q < 3; q++)
      for (size_t i = 0; i < plane; i++) m.channel(q)[i] = static_cast<float>(q * 100000 + i);
    const ncnn::Mat flat = m.reshape(static_cast<int>(plane * 3));
    ASSERT_EQ(flat.w, static_cast<int>(plane * 3));
    const float* f = flat;
    EXPECT_EQ(f[plane - 1], static_cast<float>(plane - 1));
    EXPECT_EQ(f[plane], 100000.f);
    EXPECT_EQ(f[3 * plane - 1], static_cast<float>(200000 + plane - 1));
    const ncnn::Mat back = flat.reshape(s.w, s.h, 3);
    EXPECT_EQ(back.cstep, m.cstep);
    EXPECT_EQ(back.channel(2)[plane - 1], static_cast<float>(200000 + plane - 1));
  }
}

}  // namespace
