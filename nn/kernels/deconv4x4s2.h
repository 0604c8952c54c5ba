// The stride-2 depthwise deconvolution with a 4x4 kernel
// (Isa::deconv4x4s2), one channel's plane at a time.

#ifndef PELLUCOR_NN_KERNELS_DECONV4X4S2_H_
#define PELLUCOR_NN_KERNELS_DECONV4X4S2_H_

#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

// Lanes j hold row[c + j] where 0 <= c + j < w and zero elsewhere, as
// loadCols; without lane masks, the left edge of a row at least a vector
// wide comes from its first vector moved up a lane at a time.
inline vf deconvEdgeLoad(const float* row, int c, int w) {
#if !defined(KERNEL_LOAD_LANES)
  if (c < 0 && c > -VW && w >= VW) {
    vf v = load(row);
    for (int s = c; s < 0; s++) v = backLanes(splat(0.f), v);
    return v;
  }
#endif
  return loadCols(row, c, w);
}

// Output pairs (out[r][2m], out[r][2m + 1]) from the columns X - 1, X, X + 1
// (v[0], v[1], v[2]) of the input rows Y (v0) and Y - 1 (v1), X = x0 + m:
// phase A reads columns X and X - 1 with weights w[r][0]; B reads the same
// columns, or one column further right when the rows start on an odd full
// column (B is then the even phase of the next column), with w[r][1]. The
// first `rest` floats of each pair run are stored.
template <int kRows, bool kOddFirst, typename E>
__attribute__((always_inline)) inline void deconvColumns(const vf (*w)[2][4], vf vb, const E& e, const vf* v0,
                                                         const vf* v1, float* const* out, int m, int rest) {
#pragma GCC unroll 2
  for (int r = 0; r < kRows; r++) {
    const vf* wa = w[r][0];
    const vf* wb = w[r][1];
    const vf a = e(RowOps(), vb + wa[0] * v0[1] + wa[1] * v0[0] + wa[2] * v1[1] + wa[3] * v1[0]);
    const vf b = kOddFirst ? e(RowOps(), vb + wb[0] * v0[2] + wb[1] * v0[1] + wb[2] * v1[2] + wb[3] * v1[1])
                           : e(RowOps(), vb + wb[0] * v0[1] + wb[1] * v0[0] + wb[2] * v1[1] + wb[3] * v1[0]);
    storeZipped(out[r] + 2 * m, a, b, rest);
  }
}

// kRows output rows of one pass over the input rows Y (r0, w0 columns) and
// Y - 1 (r1, w1 columns); a row of width 0 reads as zeros, and so do
// columns outside a row. Vectors that would read outside either row take
// the edge loads, the others whole vectors.
template <int kRows, bool kOddFirst, typename E>
void deconvPass(const float* r0, int w0, const float* r1, int w1, int x0, const vf (*w)[2][4], vf vb,
                const E e, int count, float* const* out) {
  constexpr int kRead = kOddFirst ? 3 : 2;  // columns X - 1 .. X - 2 + kRead
  const int inner = w0 < w1 ? w0 : w1;
  const auto edge = [&](int m) {
    vf v0[3], v1[3];
    for (int i = 0; i < kRead; i++) {
      v0[i] = deconvEdgeLoad(r0, x0 + m - 1 + i, w0);
      v1[i] = deconvEdgeLoad(r1, x0 + m - 1 + i, w1);
    }
    if (!kOddFirst) v0[2] = v1[2] = splat(0.f);
    deconvColumns<kRows, kOddFirst, E>(w, vb, e, v0, v1, out, m, count - 2 * m);
  };
  int m = 0;
  if (x0 == 0 && count > 0) {
    edge(0);
    m = VW;
  }
  for (; 2 * m + 2 * VW <= count && x0 + m + VW + kRead - 2 <= inner; m += VW) {
    const float* p0 = r0 + x0 + m - 1;
    const float* p1 = r1 + x0 + m - 1;
    vf v0[3], v1[3];
    for (int i = 0; i < kRead; i++) v0[i] = load(p0 + i), v1[i] = load(p1 + i);
    if (!kOddFirst) v0[2] = v1[2] = splat(0.f);
    deconvColumns<kRows, kOddFirst, E>(w, vb, e, v0, v1, out, m, 2 * VW);
  }
  for (; 2 * m < count; m += VW) edge(m);
}

template <bool kOddFirst, typename E>
void deconvPlane(const float* in, int in_w, int in_h, const float* k, vf vb, const E e, int pad_left,
                 int pad_top, float* out, int out_w, int out_h) {
  // w[py][A/B]: taps on r0[X], r0[X - 1], r1[X], r1[X - 1] of the output
  // rows of phase py; A is the phase of the first kept column.
  vf w[2][2][4];
  for (int py = 0; py < 2; py++)
    for (int px = 0; px < 2; px++) {
      vf* t = w[py][px ^ (kOddFirst ? 1 : 0)];
      t[0] = splat(k[py * 4 + px]);
      t[1] = splat(k[py * 4 + px + 2]);
      t[2] = splat(k[(py + 2) * 4 + px]);
      t[3] = splat(k[(py + 2) * 4 + px + 2]);
    }
  const int x0 = pad_left / 2;
  // Full rows 2Y and 2Y + 1 both read input rows Y and Y - 1.
  for (int y = 0; y < out_h;) {
    const int fy = y + pad_top, Y = fy / 2, py = fy % 2;
    const bool has0 = Y < in_h, has1 = Y >= 1 && Y - 1 < in_h;
    const float* r0 = has0 ? in + static_cast<size_t>(Y) * in_w : in;
    const float* r1 = has1 ? in + static_cast<size_t>(Y - 1) * in_w : in;
    const int w0 = has0 ? in_w : 0, w1 = has1 ? in_w : 0;
    float* rows[2] = {out + static_cast<size_t>(y) * out_w, out + static_cast<size_t>(y + 1) * out_w};
    if (py == 0 && y + 1 < out_h) {
      deconvPass<2, kOddFirst, E>(r0, w0, r1, w1, x0, w, vb, e, out_w, rows);
      y += 2;
    } else {
      deconvPass<1, kOddFirst, E>(r0, w0, r1, w1, x0, w + py, vb, e, out_w, rows);
      y += 1;
    }
  }
}

template <typename E>
void deconvPlaneWith(const float* in, int in_w, int in_h, const float* w16, float bias, int pad_left,
                     int pad_top, float* out, int out_w, int out_h, const E e) {
  const vf vb = splat(bias);
  if (pad_left % 2 == 0)
    deconvPlane<false, E>(in, in_w, in_h, w16, vb, e, pad_left, pad_top, out, out_w, out_h);
  else
    deconvPlane<true, E>(in, in_w, in_h, w16, vb, e, pad_left, pad_top, out, out_w, out_h);
}

void deconv4x4s2(const float* in, int in_w, int in_h, const float* w16, float bias, int pad_left, int pad_top,
                 float* out, int out_w, int out_h, const Activation& act) {
  withEpilogue(
      act, false, [&](const auto& epilogue) __attribute__((always_inline)) {
        deconvPlaneWith(in, in_w, in_h, w16, bias, pad_left, pad_top, out, out_w, out_h, epilogue);
      });
  activateStored(act, out, static_cast<size_t>(out_w) * out_h);
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_DECONV4X4S2_H_
