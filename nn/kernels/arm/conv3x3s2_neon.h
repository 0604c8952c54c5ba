// Output rows of a 3x3 stride-2 convolution on three input channels on
// AArch64, by NEON intrinsics (conv3x3s2.h takes them before its tiles).

#ifndef PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_
#define PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_

#include "kernels/arm/opaque.h"
#include "kernels/conv3x3s2_tile.h"
#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

#if defined(KERNEL_CONV3X3S2_NEON)
template <typename Finish>
struct FinishAct;
template <int kAct, bool kStaged>
struct FinishAct<Epilogue<kAct, kStaged>> {
  static constexpr int value = kAct;
};

// Eight output columns from padded column 2 * x0 for eight channels: one
// ld4 of a kernel row's sixteen columns gives the columns 4i, 4i + 1,
// 4i + 2 and 4i + 3 in four registers, that is the three taps of the even
// output columns (registers 0, 1, 2) and the first two of the odd ones (2,
// 3); their third, columns 4i + 4, is register 0 moved on by one lane. So a
// row costs two loads and an ext for 48 multiply-adds, and each sum holds
// the even or the odd columns, stored interleaved again by st2.
//
// `r` are the nine input rows (channel, kernel row) at column 2 * x0,
// each moved on by the tile; `w` the weights of the block, kC a tap, from
// this group's first channel. With kPart only the first `last` columns are
// stored. The loads reach 19 floats past column 2 * x0, at most 17 past the
// end of a row: within kConv3x3s2Slack.
template <int kC, bool kPart, typename Finish>
__attribute__((always_inline)) inline void conv3x3s2Tile8(const float* (&r)[9], const float* w,
                                                          const float* bias, const RowOps* ops,
                                                          const float* stage, float* out, size_t out_cstep,
                                                          int last, const Finish& finish) {
  // Each sum starts as its channel's bias, taken by lane from the bias
  // vectors (ld1r or a load and a dup per channel otherwise).
  vf acc[8][2];
  const float32x4_t bv[2] = {vld1q_f32(bias), vld1q_f32(bias + 4)};
#pragma GCC unroll 8
  for (int j = 0; j < 8; j++) acc[j][0] = acc[j][1] = (vf)vdupq_laneq_f32(bv[j / 4], j % 4);
#pragma GCC unroll 9
  for (int i = 0; i < 9; i++) {
    // Without the barrier related row pointers become one index and an
    // addition per load.
    opaquePointer(r[i]);
    const float32x4x4_t c = vld4q_f32(r[i]);
    const float32x4_t next = vld1q_f32(r[i] + 16);
    r[i] += 16;
    const vf t0[2] = {(vf)c.val[0], (vf)c.val[2]}, t1[2] = {(vf)c.val[1], (vf)c.val[3]},
             t2[2] = {(vf)c.val[2], (vf)vextq_f32(c.val[0], next, 1)};
    tapSums<8, 2>(acc, t0, w);
    tapSums<8, 2>(acc, t1, w + kC);
    tapSums<8, 2>(acc, t2, w + 2 * kC);
    w += 3 * kC;
  }
  float32x4x2_t s[8];
  if constexpr (Finish::kStagedTag) {
    // The stage's coefficients four channels a vector, taken by lane: the
    // same fused operations as applyUniformRow, on fewer loads.
    const Epilogue<FinishAct<Finish>::value, false> act{finish.lo, finish.hi};
    const float32x4_t zero = vdupq_n_f32(0.f);
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
      const float32x4_t mul = vld1q_f32(stage + 4 * g), add = vld1q_f32(stage + kC + 4 * g),
                        neg = vld1q_f32(stage + 2 * kC + 4 * g);
#pragma GCC unroll 4
      for (int l = 0; l < 4; l++)
#pragma GCC unroll 2
        for (int v = 0; v < 2; v++) {
          float32x4_t x = (float32x4_t)act(RowOps(), acc[4 * g + l][v]);
          x = vfmaq_laneq_f32(vdupq_laneq_f32(add, l), x, mul, l);
          s[4 * g + l].val[v] = vfmaq_laneq_f32(vmaxq_f32(x, zero), vminq_f32(x, zero), neg, l);
        }
    }
  } else {
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++)
#pragma GCC unroll 2
      for (int v = 0; v < 2; v++) s[j].val[v] = (float32x4_t)finish(ops[j], acc[j][v]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; j++) {
    if (kPart)
      storeZipped(out, (vf)s[j].val[0], (vf)s[j].val[1], last);
    else
      vst2q_f32(out, s[j]);
    out += out_cstep;
  }
}

// Output row y for the kC channels from q0, eight channels and eight
// columns a tile; `stage` holds the kC multipliers, addends and slopes of
// the block's uniform row operations, one after the other.
template <int kC, typename Finish>
__attribute__((always_inline)) inline void conv3x3s2RowNeon(const Conv3x3s2Plan& p, const float* w,
                                                            const float* bias, const RowOps* ops,
                                                            const float* stage, int q0, int y,
                                                            const Finish& finish) {
  static_assert(kC % 8 == 0, "channels in groups of eight");
  const int out_w = static_cast<int>(p.out_w);
  const size_t out_cstep = p.out_cstep;
#pragma GCC unroll 1
  for (int g = 0; g < kC; g += 8) {
    const float* r[9];
#pragma GCC unroll 9
    for (int i = 0; i < 9; i++)
      r[i] = p.in + p.in_cstep * static_cast<size_t>(i / 3) + (2 * y + i % 3) * p.in_w;
    float* out = p.out + static_cast<size_t>(q0 + g) * out_cstep + static_cast<size_t>(y) * p.out_w;
    int x = 0;
    for (; x + 8 <= out_w; x += 8, out += 8)
      conv3x3s2Tile8<kC, false>(r, w + g, bias + g, ops + g, stage + g, out, out_cstep, 0, finish);
    if (x < out_w)
      conv3x3s2Tile8<kC, true>(r, w + g, bias + g, ops + g, stage + g, out, out_cstep, out_w - x, finish);
  }
}
#endif  // KERNEL_CONV3X3S2_NEON

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_
