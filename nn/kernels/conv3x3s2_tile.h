// 3x3 stride-2 convolutions with few input channels (a network's first
// layer, on the image), straight from a padded copy of the input.
//
// With only 27 multiply-adds per output the GEMM's tile set-up and epilogue
// weigh as much as its sums; here a block of output channels and of four
// (or VW) output columns keeps its sums in registers over all 27 taps, each
// input vector feeding every channel of the block and each vector of
// weights (one tap, several channels) every column vector of it. Every
// value is the bias plus the taps in the GEMM's order (input channel, kernel
// row, kernel column), each a fused multiply-add, then the activation and
// the row stage: the same operations whichever rows, channel blocks or
// threads a call covers.
//
// This file: the packing and the tile every variant has; conv3x3s2.h runs
// the rows.

#ifndef PELLUCOR_NN_KERNELS_CONV3X3S2_TILE_H_
#define PELLUCOR_NN_KERNELS_CONV3X3S2_TILE_H_

#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

// Output channels per block, the packing's row count.
inline int conv3x3s2Block(int m) { return m > 8 ? 16 : 8; }

void packConv3x3s2(const float* w, int m, int in_c, int block, float* out) {
  const int k = in_c * 9;
  const int blocks = (m + block - 1) / block;
  for (int b = 0; b < blocks; b++)
    for (int kk = 0; kk < k; kk++)
      for (int j = 0; j < block; j++) {
        const int q = b * block + j;
        out[(static_cast<size_t>(b) * k + kk) * block + j] = q < m ? w[static_cast<size_t>(q) * k + kk] : 0.f;
      }
}

// The three taps of one kernel row for the VW output columns from padded
// column 2 * x0, where `p` points: columns 2x, 2x + 1 and 2x + 2.
struct Taps3 {
  vf t0, t1, t2;
};

__attribute__((always_inline)) inline Taps3 taps3(const float* p) {
#if defined(KERNEL_CONV3X3S2_NEON)
  // ld2 splits the even and odd columns in the load.
  const float32x4x2_t eo = vld2q_f32(p);
  const float32x4x2_t shifted = vld2q_f32(p + 2);
  return {(vf)eo.val[0], (vf)eo.val[1], (vf)shifted.val[0]};
#else
  const vf a = load(p), b = load(p + VW), c = load(p + 2), d = load(p + 2 + VW);
  return {evenLanes(a, b), oddLanes(a, b), evenLanes(c, d)};
#endif
}

// acc[j] += x * w[j] for the kC channels of one tap, weights w.
template <int kC, int kNB>
__attribute__((always_inline)) inline void tapSums(vf (&acc)[kC][kNB], const vf (&x)[kNB], const float* w) {
#if defined(KERNEL_CONV3X3S2_NEON)
  static_assert(kC % 4 == 0, "channels by lane, four a vector");
  vf wv[kC / 4];
#pragma GCC unroll 4
  for (int i = 0; i < kC / 4; i++) wv[i] = load(w + 4 * i);
#pragma GCC unroll 16
  for (int j = 0; j < kC; j++)
#pragma GCC unroll 4
    for (int v = 0; v < kNB; v++) acc[j][v] = KERNEL_FMA_LANE(acc[j][v], x[v], wv[j / 4], j % 4);
#else
#pragma GCC unroll 16
  for (int j = 0; j < kC; j++) {
    const vf s = splat(w[j]);
#pragma GCC unroll 4
    for (int v = 0; v < kNB; v++) acc[j][v] = fusedMulAdd(x[v], s, acc[j][v]);
  }
#endif
}

// What a tile reads and writes, copied out of the arguments: stores through
// the output could otherwise alias them, and every store would reload them.
struct Conv3x3s2Plan {
  const float* in;
  size_t in_cstep, in_w;
  int in_c;
  float* out;
  size_t out_cstep, out_w;
};

// kNB column vectors from column x0 of output row y for the kC channels
// from q0, whose weights are at w; with kPart the last vector is stored for
// its first `last` columns only, and only the first `rows` channels are
// stored (all kC with kFull). kCin input channels, or in_c with kCin 0.
template <int kC, int kNB, bool kPart, bool kFull, int kCin, typename Finish>
__attribute__((always_inline)) inline void conv3x3s2Tile(const Conv3x3s2Plan& p, const float* w,
                                                         const float* bias, const RowOps* ops, int rows,
                                                         int q0, int y, int x0, int last,
                                                         const Finish& finish) {
  vf acc[kC][kNB];
#pragma GCC unroll 16
  for (int j = 0; j < kC; j++) {
    const vf b = splat(bias[j]);
#pragma GCC unroll 4
    for (int v = 0; v < kNB; v++) acc[j][v] = b;
  }
  const float* base = p.in + static_cast<size_t>(2 * y) * p.in_w + 2 * x0;
  const int in_c = kCin > 0 ? kCin : p.in_c;
#pragma GCC unroll 4
  for (int c = 0; c < in_c; c++) {
    const float* row = base + p.in_cstep * static_cast<size_t>(c);
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ky++) {
      vf t0[kNB], t1[kNB], t2[kNB];
#pragma GCC unroll 4
      for (int v = 0; v < kNB; v++) {
        const Taps3 t = taps3(row + 2 * VW * v);
        t0[v] = t.t0;
        t1[v] = t.t1;
        t2[v] = t.t2;
      }
      tapSums<kC, kNB>(acc, t0, w);
      tapSums<kC, kNB>(acc, t1, w + kC);
      tapSums<kC, kNB>(acc, t2, w + 2 * kC);
      w += 3 * kC;
      row += p.in_w;
    }
  }
  float* out = p.out + static_cast<size_t>(q0) * p.out_cstep + static_cast<size_t>(y) * p.out_w + x0;
#pragma GCC unroll 16
  for (int j = 0; j < kC; j++) {
    // Channels past m are padding; they are never stored.
    if (!kFull && j >= rows) break;
#pragma GCC unroll 4
    for (int v = 0; v < kNB; v++) {
      const vf s = finish(ops[j], acc[j][v]);
      if (kPart && v == kNB - 1)
        storeFirst(out + v * VW, s, last);
      else
        store(out + v * VW, s);
    }
    out += p.out_cstep;
  }
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_CONV3X3S2_TILE_H_
