// The whole vectors of a 3x3 stride-2 output row for three input channels
// on AArch64, by NEON intrinsics (conv3x3s2.h takes them before its tiles).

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
// The whole vectors of output row y for three input channels, by NEON
// intrinsics. Each of the nine input rows has a pointer of its own that its
// loads move on (kept apart by opaquePointer: related ones would become one
// index and an addition per load); the third tap is the even columns moved
// on by one lane, with the column after them from a load 32 bytes on.
template <typename Finish>
struct FinishAct;
template <int kAct, bool kStaged>
struct FinishAct<Epilogue<kAct, kStaged>> {
  static constexpr int value = kAct;
};

// `stage` holds the kC multipliers, addends and slopes of the block's
// uniform row operations, one after the other.
template <int kC, int kNB, bool kFull, typename Finish>
__attribute__((always_inline)) inline void conv3x3s2RowNeon(const Conv3x3s2Plan& p, const float* w,
                                                            const float* bias, const RowOps* ops,
                                                            const float* stage, int rows, int q0, int y,
                                                            int tiles, const Finish& finish) {
  const float* r[9];
#pragma GCC unroll 9
  for (int i = 0; i < 9; i++)
    r[i] = p.in + p.in_cstep * static_cast<size_t>(i / 3) + (2 * y + i % 3) * p.in_w;
  const size_t out_cstep = p.out_cstep;
  float* out = p.out + static_cast<size_t>(q0) * out_cstep + static_cast<size_t>(y) * p.out_w;
  for (int t = 0; t < tiles; t++) {
    // Each sum starts as its channel's bias, taken by lane from the bias
    // vectors (ld1r or a load and a dup per channel otherwise).
    vf acc[kC][kNB];
    float32x4_t bv[kC / 4];
#pragma GCC unroll 4
    for (int i = 0; i < kC / 4; i++) bv[i] = vld1q_f32(bias + 4 * i);
#pragma GCC unroll 16
    for (int j = 0; j < kC; j++) {
#pragma GCC unroll 4
      for (int v = 0; v < kNB; v++) acc[j][v] = (vf)vdupq_laneq_f32(bv[j / 4], j % 4);
    }
    const float* wp = w;
#pragma GCC unroll 9
    for (int i = 0; i < 9; i++) {
      opaquePointer(r[i]);
      vf x0[kNB], x1[kNB], x2[kNB];
      if constexpr (kNB == 1) {
        const float32x4x2_t eo = vld2q_f32(r[i]);
        x0[0] = (vf)eo.val[0];
        x1[0] = (vf)eo.val[1];
      } else {
        // Plain loads and unzips: GCC puts every ld2 in the same two
        // registers and copies them out, two moves a load.
#pragma GCC unroll 4
        for (int v = 0; v < kNB; v++) {
          const float32x4_t a = vld1q_f32(r[i] + 2 * VW * v), b = vld1q_f32(r[i] + 2 * VW * v + VW);
          x0[v] = (vf)vuzp1q_f32(a, b);
          x1[v] = (vf)vuzp2q_f32(a, b);
        }
      }
      const float32x4_t next = vld1q_f32(r[i] + 2 * VW * kNB);
      r[i] += 2 * VW * kNB;
#pragma GCC unroll 4
      for (int v = 0; v < kNB; v++)
        x2[v] = (vf)vextq_f32((float32x4_t)x0[v],
                              v + 1 < kNB ? (float32x4_t)x0[v + 1 < kNB ? v + 1 : v] : next, 1);
      tapSums<kC, kNB>(acc, x0, wp);
      tapSums<kC, kNB>(acc, x1, wp + kC);
      tapSums<kC, kNB>(acc, x2, wp + 2 * kC);
      wp += 3 * kC;
    }
    float* o = out;
    if constexpr (Finish::kStagedTag) {
      // The stage's coefficients four channels a vector, taken by lane: the
      // same fused operations as applyUniformRow, on fewer loads.
      const Epilogue<FinishAct<Finish>::value, false> act{finish.lo, finish.hi};
      const float32x4_t zero = vdupq_n_f32(0.f);
#pragma GCC unroll 4
      for (int g = 0; g < kC / 4; g++) {
        const float32x4_t mul = vld1q_f32(stage + 4 * g), add = vld1q_f32(stage + kC + 4 * g),
                          neg = vld1q_f32(stage + 2 * kC + 4 * g);
#pragma GCC unroll 4
        for (int l = 0; l < 4; l++) {
          if (!kFull && 4 * g + l >= rows) continue;
#pragma GCC unroll 4
          for (int v = 0; v < kNB; v++) {
            float32x4_t x = (float32x4_t)act(RowOps(), acc[4 * g + l][v]);
            x = vfmaq_laneq_f32(vdupq_laneq_f32(add, l), x, mul, l);
            x = vfmaq_laneq_f32(vmaxq_f32(x, zero), vminq_f32(x, zero), neg, l);
            store(o + v * VW, (vf)x);
          }
          o += out_cstep;
        }
      }
    } else {
#pragma GCC unroll 16
      for (int j = 0; j < kC; j++) {
        if (!kFull && j >= rows) break;
#pragma GCC unroll 4
        for (int v = 0; v < kNB; v++) store(o + v * VW, finish(ops[j], acc[j][v]));
        o += out_cstep;
      }
    }
    out += VW * kNB;
  }
}
#endif  // KERNEL_CONV3X3S2_NEON

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_CONV3X3S2_NEON_H_
