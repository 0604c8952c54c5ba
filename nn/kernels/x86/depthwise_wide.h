// Depthwise 3x3 planes on vectors of eight and sixteen floats (the AVX2 and
// AVX-512 variants), for one column of zero padding on the left.

#ifndef PELLUCOR_NN_KERNELS_X86_DEPTHWISE_WIDE_H_
#define PELLUCOR_NN_KERNELS_X86_DEPTHWISE_WIDE_H_

#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

#if KERNEL_VW >= 8
// Wide-vector kernels (eight floats and more) for one column of zero
// padding on the left. The taps one column to either side are plain
// unaligned loads, not lane shifts: with eight floats a shift across the
// halves of a vector costs two shuffles, and shuffles bounded the time.
// Two output rows per pass share the loads of the input rows between them
// (with sixteen floats that is what beats the flat walk on wide rows).

// Zeros that stand in for an input row in the padding, so that the rows of
// a pass are read the same way whether they exist or not.
constexpr int kZeroRowFloats = 1024;
alignas(64) const float kZeroRow[kZeroRowFloats] = {};
// Narrower rows at stride 1 take the flat walk. With eight floats every
// row longer than one vector pays here: its two edge vectors shift lanes,
// the flat walk's every vector does. With sixteen, whose shifts are single
// instructions, rows of less than two vectors keep the flat walk, which
// fills more of the lanes.
constexpr int kWideMinWidth = VW == 8 ? VW + 1 : 2 * VW;

// Even and odd columns of the 2 * VW floats a, b in the order of a shuffle
// within each group of four lanes (one instruction on these targets): group
// g holds columns 4g and 4g + 2 of a, then of b (odd: 4g + 1 and 4g + 3).
// Every tap of a stride-2 pass comes in that order, and the sums are put in
// column order once, before they are stored.
template <int W>
struct GroupLanes;
template <>
struct GroupLanes<8> {
  template <typename V>
  static V even(V a, V b) {
    return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
  }
  template <typename V>
  static V odd(V a, V b) {
    return __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  }
  template <typename V>
  static V columns(V s) {
    return __builtin_shufflevector(s, s, 0, 1, 4, 5, 2, 3, 6, 7);
  }
};
template <>
struct GroupLanes<16> {
  template <typename V>
  static V even(V a, V b) {
    return __builtin_shufflevector(a, b, 0, 2, 16, 18, 4, 6, 20, 22, 8, 10, 24, 26, 12, 14, 28, 30);
  }
  template <typename V>
  static V odd(V a, V b) {
    return __builtin_shufflevector(a, b, 1, 3, 17, 19, 5, 7, 21, 23, 9, 11, 25, 27, 13, 15, 29, 31);
  }
  template <typename V>
  static V columns(V s) {
    return __builtin_shufflevector(s, s, 0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  }
};

// Runs f with the finish of the plane; true when that finish covers the
// activation and the stage, false when the plane still needs finishPlane.
// At stride 2 the stage (three vectors more) costs more in the passes than
// in a walk over the plane after them, on either vector width.
template <int S, typename F>
inline bool withWideFinish(const Activation& act, const RowStage& stage, int channel, const F& f) {
  const bool staged = !stage.empty();
  const vf lo = splat(act.p0), hi = splat(act.p1);
  if (!staged && act.type == 1) return f(RowEpilogue<Epilogue<1, false>>{{lo, hi}, RowOps()}), true;
  if (!staged && act.type == 3) return f(RowEpilogue<Epilogue<3, false>>{{lo, hi}, RowOps()}), true;
  if (S == 1 && staged && act.type == 0)
    return f(RowEpilogue<Epilogue<0, true>>{{lo, hi}, uniformRowOps(stage, channel)}), true;
  f(RowEpilogue<Epilogue<0, false>>{{lo, hi}, RowOps()});
  return !staged && act.type == 0;
}

// Input row iy of a plane, or the zero row where it lies in the padding.
inline const float* wideRow(const float* in, int in_w, int in_h, int iy) {
  return iy >= 0 && iy < in_h ? in + static_cast<size_t>(iy) * in_w : kZeroRow;
}

// Stride 1, taps of one input row for outputs x0 .. x0 + VW - 1: columns
// x0 - 1, x0 and x0 + 1 on. kEdge 1: the row's first vector (x0 = 0, the
// column before it padding); 2: its last (x0 + VW = w, the column after it
// padding); 0: every column read lies inside the row.
template <int kEdge>
inline void wideTaps1(const float* r, int x0, vf* t) {
  if constexpr (kEdge == 1) {
    t[1] = load(r);
    t[0] = backLanes(splat(0.f), t[1]);
    t[2] = load(r + 1);
  } else if constexpr (kEdge == 2) {
    t[0] = load(r + x0 - 1);
    t[1] = load(r + x0);
    t[2] = aheadLanes(t[1], splat(0.f));
  } else {
    t[0] = load(r + x0 - 1);
    t[1] = load(r + x0);
    t[2] = load(r + x0 + 1);
  }
}

// Stride 2, taps of one input row for outputs x0 .. x0 + VW - 1 (columns
// 2 x0 - 1, 2 x0 and 2 x0 + 1 on, each every other), in the order of
// GroupLanes. Unless kInside, columns outside the row read as zero.
template <bool kInside>
inline void wideTaps2(const float* r, int x0, int w, vf* t) {
  const int c = 2 * x0 - 1;
  const vf a0 = kInside ? load(r + c) : loadCols(r, c, w);
  const vf a1 = kInside ? load(r + c + VW) : loadCols(r, c + VW, w);
  const vf b0 = kInside ? load(r + c + 1) : loadCols(r, c + 1, w);
  const vf b1 = kInside ? load(r + c + 1 + VW) : loadCols(r, c + 1 + VW, w);
  t[0] = GroupLanes<VW>::even(a0, a1);
  t[1] = GroupLanes<VW>::even(b0, b1);
  t[2] = GroupLanes<VW>::odd(b0, b1);
}

// Kernel row ky from the taps of one input row, added to s.
inline vf wideKernelRow(vf s, const vf* k, int ky, const vf* t) {
  s = fusedMulAdd(k[3 * ky], t[0], s);
  s = fusedMulAdd(k[3 * ky + 1], t[1], s);
  return fusedMulAdd(k[3 * ky + 2], t[2], s);
}

// kRows (1 or 2) output rows of stride S for one vector of outputs, from
// input rows rows[0 .. S * (kRows - 1) + 2]: the first output row takes
// rows 0 to 2, the second rows S to S + 2.
template <int S, int kRows, typename Taps>
inline void widePass(const float* const* rows, const vf* k, vf vb, const Taps& taps, vf* s0, vf* s1) {
  vf a = vb, b = vb;
  constexpr int n = S * (kRows - 1) + 3;
#pragma GCC unroll 5
  for (int r = 0; r < n; r++) {
    vf t[3];
    taps(rows[r], t);
    // The taps that both output rows use, loaded once into registers: left
    // to itself the compiler folds each use into its multiply-add as a
    // memory operand, which loads them twice (at stride 1 the loads bound
    // the time; at stride 2 the shuffles already hold them).
    if (S == 1 && kRows == 2 && r >= S && r < 3)
      for (vf& v : t) __asm__("" : "+v"(v));
    if (r < 3) a = wideKernelRow(a, k, r, t);
    if (kRows == 2 && r >= S) b = wideKernelRow(b, k, r - S, t);
  }
  *s0 = a;
  *s1 = b;
}

// Stride 1, out_w == in_w = w with VW < w.
template <int kRows, typename F>
inline void wideRows1(const float* const* rows, int w, const vf* k, vf vb, const F& fin, float* o0,
                      float* o1) {
  vf s0, s1;
  auto out = [&](int x0) {
    store(o0 + x0, fin(s0));
    if (kRows == 2) store(o1 + x0, fin(s1));
  };
  widePass<1, kRows>(
      rows, k, vb, [](const float* r, vf* t) { wideTaps1<1>(r, 0, t); }, &s0, &s1);
  out(0);
  int x0 = VW;
  for (; x0 + VW < w; x0 += VW) {
    widePass<1, kRows>(
        rows, k, vb, [x0](const float* r, vf* t) { wideTaps1<0>(r, x0, t); }, &s0, &s1);
    out(x0);
  }
  // The last vector ends at the row's end; it may repeat outputs of the one
  // before it.
  x0 = w - VW;
  widePass<1, kRows>(
      rows, k, vb, [x0](const float* r, vf* t) { wideTaps1<2>(r, x0, t); }, &s0, &s1);
  out(x0);
}

// Stride 2.
template <int kRows, typename F>
inline void wideRows2(const float* const* rows, int in_w, int out_w, const vf* k, vf vb, const F& fin,
                      float* o0, float* o1) {
  vf s0, s1;
  auto out = [&](int x0) {
    const vf a = fin(GroupLanes<VW>::columns(s0));
    const vf b = kRows == 2 ? fin(GroupLanes<VW>::columns(s1)) : a;
    if (x0 + VW <= out_w) {
      store(o0 + x0, a);
      if (kRows == 2) store(o1 + x0, b);
    } else {
      storeFirst(o0 + x0, a, out_w - x0);
      if (kRows == 2) storeFirst(o1 + x0, b, out_w - x0);
    }
  };
  auto edge = [&](int x0) {
    widePass<2, kRows>(
        rows, k, vb, [x0, in_w](const float* r, vf* t) { wideTaps2<false>(r, x0, in_w, t); }, &s0, &s1);
    out(x0);
  };
  // Columns 2 x0 - 1 to 2 x0 + 2 VW read; the first vector reads the
  // padding before the row.
  edge(0);
  int x0 = VW;
  for (; 2 * x0 + 2 * VW <= in_w && x0 + VW <= out_w; x0 += VW) {
    widePass<2, kRows>(
        rows, k, vb, [x0](const float* r, vf* t) { wideTaps2<true>(r, x0, 0, t); }, &s0, &s1);
    out(x0);
  }
  for (; x0 < out_w; x0 += VW) edge(x0);
}

// The plane in pairs of output rows, stride S; in_w <= kZeroRowFloats, and
// at stride 1 out_w == in_w > VW. The weights and the finish are copies of
// its own: the stores, which may alias anything, would otherwise reload
// them.
template <int S, typename F>
void depthwiseWidePlane(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                        const float* w9, float bias, const F finish) {
  vf k[9];
  for (int i = 0; i < 9; i++) k[i] = splat(w9[i]);
  const vf vb = splat(bias);
  const F fin = finish;
  int y = 0;
  for (; y + 1 < out_h; y += 2) {
    const float* rows[S + 3];
    for (int r = 0; r < S + 3; r++) rows[r] = wideRow(in, in_w, in_h, S * y + r - pad_top);
    float* o = out + static_cast<size_t>(y) * out_w;
    if constexpr (S == 1)
      wideRows1<2>(rows, in_w, k, vb, fin, o, o + out_w);
    else
      wideRows2<2>(rows, in_w, out_w, k, vb, fin, o, o + out_w);
  }
  if (y < out_h) {
    const float* rows[3];
    for (int r = 0; r < 3; r++) rows[r] = wideRow(in, in_w, in_h, S * y + r - pad_top);
    float* o = out + static_cast<size_t>(y) * out_w;
    if constexpr (S == 1)
      wideRows1<1>(rows, in_w, k, vb, fin, o, o);
    else
      wideRows2<1>(rows, in_w, out_w, k, vb, fin, o, o);
  }
}

template <int S>
void depthwiseWide(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                   const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
  const bool finished = withWideFinish<S>(act, stage, channel, [&](const auto& fin) {
    depthwiseWidePlane<S>(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, fin);
  });
  if (!finished) finishPlane(out, out_w * out_h, act, stage, channel);
}
#endif  // KERNEL_VW >= 8

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_X86_DEPTHWISE_WIDE_H_
