// Dot products and the fully connected layer's sparse block sums
// (Isa::dot, dot4 and fc_block).

#ifndef PELLUCOR_NN_KERNELS_DOT_H_
#define PELLUCOR_NN_KERNELS_DOT_H_

#include "kernels/kernels.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

float dot(const float* a, const float* b, int n) {
  vf s0 = splat(0.f), s1 = splat(0.f), s2 = splat(0.f), s3 = splat(0.f);
  int i = 0;
  for (; i + 4 * VW <= n; i += 4 * VW) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + VW) * load(b + i + VW);
    s2 += load(a + i + 2 * VW) * load(b + i + 2 * VW);
    s3 += load(a + i + 3 * VW) * load(b + i + 3 * VW);
  }
  for (; i + VW <= n; i += VW) s0 += load(a + i) * load(b + i);
  vf s = (s0 + s1) + (s2 + s3);
  float sum = 0.f;
  for (int j = 0; j < VW; j++) sum += s[j];
  for (; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// dot() of four rows of a (row stride lda) with the same b, summed in the
// same order as dot() so that the results are the same; b is loaded once
// for the four rows.
void dot4(const float* a, size_t lda, const float* b, int n, float* out) {
  vf s[4][4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; r++)
#pragma GCC unroll 4
    for (int u = 0; u < 4; u++) s[r][u] = splat(0.f);
  int i = 0;
  for (; i + 4 * VW <= n; i += 4 * VW) {
    const vf b0 = load(b + i), b1 = load(b + i + VW), b2 = load(b + i + 2 * VW), b3 = load(b + i + 3 * VW);
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++) {
      const float* ar = a + r * lda + i;
      s[r][0] += load(ar) * b0;
      s[r][1] += load(ar + VW) * b1;
      s[r][2] += load(ar + 2 * VW) * b2;
      s[r][3] += load(ar + 3 * VW) * b3;
    }
  }
  const int i_vec = i;
  for (int r = 0; r < 4; r++) {
    const float* ar = a + r * lda;
    i = i_vec;
    vf s0 = s[r][0];
    for (; i + VW <= n; i += VW) s0 += load(ar + i) * load(b + i);
    vf t = (s0 + s[r][1]) + (s[r][2] + s[r][3]);
    float sum = 0.f;
    for (int j = 0; j < VW; j++) sum += t[j];
    for (; i < n; i++) sum += ar[i] * b[i];
    out[r] = sum;
  }
}

// Each listed input adds its row of the block, one vector at a time; kU
// inputs go to separate accumulators so that consecutive multiply-adds do not
// wait for each other.
void fcBlock(const float* w, const int* xi, const float* xv, int n, float* y) {
  static_assert(kFcBlock % VW == 0, "a block must be whole vectors");
  constexpr int kV = kFcBlock / VW;
  constexpr int kU = kV >= 8 ? 1 : 8 / kV;
  vf acc[kU][kV];
#pragma GCC unroll 8
  for (int u = 0; u < kU; u++)
#pragma GCC unroll 16
    for (int v = 0; v < kV; v++) acc[u][v] = splat(0.f);
  // The accumulators stay in registers only with every loop over them
  // unrolled; the row comes in runs of four vectors.
  constexpr int kRun = kV % 4 == 0 ? 4 : 1;
  const auto add = [&](vf * a, const float* row, vf s) __attribute__((always_inline)) {
#pragma GCC unroll 16
    for (int v = 0; v < kV; v += kRun) {
      vf r[kRun];
      loadRun<kRun>(row, r);
      row += kRun * VW;
#pragma GCC unroll 4
      for (int i = 0; i < kRun; i++) a[v + i] += r[i] * s;
    }
  };
  int t = 0;
  for (; t + kU <= n; t += kU) {
#pragma GCC unroll 8
    for (int u = 0; u < kU; u++) add(acc[u], w + static_cast<size_t>(xi[t + u]) * kFcBlock, splat(xv[t + u]));
  }
  for (; t < n; t++) add(acc[0], w + static_cast<size_t>(xi[t]) * kFcBlock, splat(xv[t]));
#pragma GCC unroll 16
  for (int v = 0; v < kV; v++) {
    vf sum = acc[0][v];
#pragma GCC unroll 8
    for (int u = 1; u < kU; u++) sum += acc[u][v];
    store(y + v * VW, sum);
  }
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_DOT_H_
