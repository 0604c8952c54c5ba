// Output rows of a 3x3 stride-2 convolution on three input channels on
// AArch64, by NEON intrinsics and, for blocks of eight channels, a few lines
// of assembly (conv3x3s2.h takes them before its tiles).

#ifndef PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_
#define PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_

#include <cstddef>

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

// The sums of a tile of a block of eight channels in a few lines of
// assembly. Why: a kernel row's three taps of weights are six vectors on
// end, one load of four registers and one of two, but GCC copies the
// registers of such loads out one by one (and moves the sums between
// registers from one tile to the next); and the nine rows are one pointer
// post-indexed by a register, the row step or, from a channel's third row
// to the next channel's first, the channel step, which has no intrinsic
// form (nine pointers of their own would leave too few operands for the
// sixteen sums). In blocks of sixteen a group's taps are sixteen floats
// apart and the intrinsics below do as well.
//
// The sums wherever the compiler puts them; v0-v3 the ld4 of a row, v4 the
// third tap of the odd columns, v5-v10 the row's weights (v5, v6 the bias
// first). The same operations in the same order as the intrinsics: the bias,
// then the taps by channel, kernel row and column, each fused into the sum.
// clang-format does not settle on one layout of these lists.
// clang-format off
#define C3S2_NEON_DUP(j, w, l)                                                          \
  "dup %[a" #j "0].4s, " w ".s[" #l "]\n\t"                                              \
  "dup %[a" #j "1].4s, " w ".s[" #l "]\n\t"
#define C3S2_NEON_BIAS                                                                  \
  "ld1 {v5.4s, v6.4s}, [%[bias]]\n\t"                                                   \
  C3S2_NEON_DUP(0, "v5", 0) C3S2_NEON_DUP(1, "v5", 1) C3S2_NEON_DUP(2, "v5", 2)         \
  C3S2_NEON_DUP(3, "v5", 3) C3S2_NEON_DUP(4, "v6", 0) C3S2_NEON_DUP(5, "v6", 1)         \
  C3S2_NEON_DUP(6, "v6", 2) C3S2_NEON_DUP(7, "v6", 3)
#define C3S2_NEON_FMA(j, v, x, w, l) "fmla %[a" #j #v "].4s, " x ".4s, " w ".s[" #l "]\n\t"
#define C3S2_NEON_FMA2(j, even, odd, w, l) C3S2_NEON_FMA(j, 0, even, w, l) C3S2_NEON_FMA(j, 1, odd, w, l)
// One tap: the even and the odd columns times each channel's weight, lane
// j % 4 of lo (channels 0-3) or hi (4-7).
#define C3S2_NEON_TAP(even, odd, lo, hi)                                                \
  C3S2_NEON_FMA2(0, even, odd, lo, 0) C3S2_NEON_FMA2(1, even, odd, lo, 1)               \
  C3S2_NEON_FMA2(2, even, odd, lo, 2) C3S2_NEON_FMA2(3, even, odd, lo, 3)               \
  C3S2_NEON_FMA2(4, even, odd, hi, 0) C3S2_NEON_FMA2(5, even, odd, hi, 1)               \
  C3S2_NEON_FMA2(6, even, odd, hi, 2) C3S2_NEON_FMA2(7, even, odd, hi, 3)
// One kernel row, the row pointer then moved on by the operand `step`.
#define C3S2_NEON_ROW(step)                                                             \
  "ldr q4, [%[in], #64]\n\t"                                                            \
  "ld4 {v0.4s-v3.4s}, [%[in]], %[" #step "]\n\t"                                        \
  "ld1 {v5.4s-v8.4s}, [%[w]], #64\n\t"                                                  \
  "ld1 {v9.4s, v10.4s}, [%[w]], #32\n\t"                                                \
  "ext v4.16b, v0.16b, v4.16b, #4\n\t"                                                  \
  C3S2_NEON_TAP("v0", "v2", "v5", "v6")                                                 \
  C3S2_NEON_TAP("v1", "v3", "v7", "v8")                                                 \
  C3S2_NEON_TAP("v2", "v4", "v9", "v10")
#define C3S2_NEON_CHANNEL(step) C3S2_NEON_ROW(row) C3S2_NEON_ROW(row) C3S2_NEON_ROW(step)
#define C3S2_NEON_SUMS C3S2_NEON_BIAS C3S2_NEON_CHANNEL(chan) C3S2_NEON_CHANNEL(chan) C3S2_NEON_CHANNEL(row)
// clang-format on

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
__attribute__((always_inline)) inline void conv3x3s2Tile8(const float* (&r)[9], ptrdiff_t row_bytes,
                                                          ptrdiff_t chan_bytes, const float* w,
                                                          const float* bias, const RowOps* ops,
                                                          const float* stage, float* out, size_t out_cstep,
                                                          int last, const Finish& finish) {
  vf acc[8][2];
  if constexpr (kC == 8) {
    const float* in = r[0];
    const float* wp = w;
    r[0] += 16;
    __asm__(C3S2_NEON_SUMS
            : [a00] "=w"(acc[0][0]), [a01] "=w"(acc[0][1]), [a10] "=w"(acc[1][0]), [a11] "=w"(acc[1][1]),
              [a20] "=w"(acc[2][0]), [a21] "=w"(acc[2][1]), [a30] "=w"(acc[3][0]), [a31] "=w"(acc[3][1]),
              [a40] "=w"(acc[4][0]), [a41] "=w"(acc[4][1]), [a50] "=w"(acc[5][0]), [a51] "=w"(acc[5][1]),
              [a60] "=w"(acc[6][0]), [a61] "=w"(acc[6][1]), [a70] "=w"(acc[7][0]), [a71] "=w"(acc[7][1]),
              [in] "+r"(in), [w] "+r"(wp)
            : [bias] "r"(bias), [row] "r"(row_bytes), [chan] "r"(chan_bytes)
            : "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10");
  } else {
    // Each sum starts as its channel's bias, taken by lane from the bias
    // vectors (ld1r or a load and a dup per channel otherwise).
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
  // The steps of the assembly's row pointer: a row, and from a channel's
  // third row to the next channel's first.
  const ptrdiff_t row_bytes = static_cast<ptrdiff_t>(p.in_w * sizeof(float)),
                  chan_bytes = static_cast<ptrdiff_t>((p.in_cstep - 2 * p.in_w) * sizeof(float));
#pragma GCC unroll 1
  for (int g = 0; g < kC; g += 8) {
    const float* r[9];
#pragma GCC unroll 9
    for (int i = 0; i < 9; i++)
      r[i] = p.in + p.in_cstep * static_cast<size_t>(i / 3) + (2 * y + i % 3) * p.in_w;
    float* out = p.out + static_cast<size_t>(q0 + g) * out_cstep + static_cast<size_t>(y) * p.out_w;
    int x = 0;
    for (; x + 8 <= out_w; x += 8, out += 8)
      conv3x3s2Tile8<kC, false>(r, row_bytes, chan_bytes, w + g, bias + g, ops + g, stage + g, out, out_cstep,
                                0, finish);
    if (x < out_w)
      conv3x3s2Tile8<kC, true>(r, row_bytes, chan_bytes, w + g, bias + g, ops + g, stage + g, out, out_cstep,
                               out_w - x, finish);
  }
}
#endif  // KERNEL_CONV3X3S2_NEON

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_
