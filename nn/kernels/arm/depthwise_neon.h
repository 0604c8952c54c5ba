// Depthwise 3x3 planes on AArch64 by NEON intrinsics, for one column of
// zero padding on the left.

#ifndef PELLUCOR_NN_KERNELS_ARM_DEPTHWISE_NEON_H_
#define PELLUCOR_NN_KERNELS_ARM_DEPTHWISE_NEON_H_

#include "kernels/arm/opaque.h"
#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

#if defined(KERNEL_DEPTHWISE_NEON)
// AArch64 kernels for one column of zero padding on the left, by NEON
// intrinsics: ld1 of four registers, ld2 and ld4 (which split the even and
// odd columns in the load) and multiply-adds by lane have no form in the
// vector extensions. The taps one column to either side come from loads one
// float before and after, so that no lane shifts run inside a row; only the
// first and last four outputs of a row shift in the zero column. The last
// four outputs of a row are computed as one vector ending at the row's end,
// which may repeat outputs the vectors before it wrote: no row needs masked
// loads or stores, so rows need five outputs at least. A kernel row that
// falls in the padding reads an existing row with zero weights.
typedef float32x4_t f4;
// The row helpers below must melt into their loops: called, they would pass
// the sums through memory.
#define DW_INLINE inline __attribute__((always_inline))

// The nine weights by lane: 0..3, 4..7 and 8 (lane 0).
struct Weights9 {
  f4 a, b, c;
};

DW_INLINE void opaqueWeights(Weights9& k) {
  opaqueVector(k.a);
  opaqueVector(k.b);
  opaqueVector(k.c);
}

// The weights of the kernel rows that exist, zero for the others. Loaded as
// vectors and masked: built from scalars, the compiler would see each lane
// and broadcast it into a register of its own, nine instead of three.
inline Weights9 weights9(const float* w9, bool row0, bool row1, bool row2) {
  const uint32_t m0 = row0 ? ~0u : 0u, m1 = row1 ? ~0u : 0u, m2 = row2 ? ~0u : 0u;
  const uint32_t ma[4] = {m0, m0, m0, m1}, mb[4] = {m1, m1, m2, m2};
  return {vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vld1q_f32(w9)), vld1q_u32(ma))),
          vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vld1q_f32(w9 + 4)), vld1q_u32(mb))),
          vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vld1q_dup_f32(w9 + 8)), vdupq_n_u32(m2)))};
}

template <int I>
DW_INLINE f4 tapLane(f4 acc, f4 t, const Weights9& k) {
  if constexpr (I < 4)
    return vfmaq_laneq_f32(acc, t, k.a, I);
  else if constexpr (I < 8)
    return vfmaq_laneq_f32(acc, t, k.b, I - 4);
  else
    return vfmaq_laneq_f32(acc, t, k.c, 0);
}

// Kernel row R from the taps of one input row: the column before, at and
// after each output.
template <int R>
DW_INLINE f4 kernelRow(f4 acc, f4 l, f4 c, f4 r, const Weights9& k) {
  acc = tapLane<3 * R>(acc, l, k);
  acc = tapLane<3 * R + 1>(acc, c, k);
  return tapLane<3 * R + 2>(acc, r, k);
}

// The epilogue (epilogue.h) in the form these walks keep in registers: what
// a depthwise output vector becomes before it is stored, fixed per
// plane so that the rows carry no branches: the activation (1 ReLU, 3 clip)
// or the stage after no activation. Any other combination stores the sums
// and finishPlane applies the rest.
enum FinishKind {
  kFinishNone,
  kFinishRelu,
  kFinishClip,
  kFinishAffine,
  kFinishAffinePrelu,
  kFinishAffineRelu,
  kFinishPrelu
};

template <int kKind>
struct Finish {
  f4 p, q, r;  // clip bounds, or the stage's mul, add and neg
  f4 zero = vdupq_n_f32(0.f);
  // The values this kind uses, opaque (see opaqueVector).
  DW_INLINE void opaque() {
    constexpr bool affine =
        kKind == kFinishAffine || kKind == kFinishAffinePrelu || kKind == kFinishAffineRelu;
    if constexpr (kKind == kFinishClip || affine) opaqueVector(p), opaqueVector(q);
    if constexpr (kKind == kFinishAffinePrelu || kKind == kFinishPrelu) opaqueVector(r);
    if constexpr (kKind != kFinishNone && kKind != kFinishClip && kKind != kFinishAffine) opaqueVector(zero);
  }
  DW_INLINE f4 operator()(f4 s) const {
    if constexpr (kKind == kFinishRelu) s = vmaxq_f32(s, zero);
    if constexpr (kKind == kFinishClip) s = vminq_f32(vmaxq_f32(s, p), q);
    if constexpr (kKind == kFinishAffine || kKind == kFinishAffinePrelu || kKind == kFinishAffineRelu)
      s = vfmaq_f32(q, p, s);
    if constexpr (kKind == kFinishAffinePrelu || kKind == kFinishPrelu)
      s = vfmaq_f32(vmaxq_f32(s, zero), r, vminq_f32(s, zero));
    if constexpr (kKind == kFinishAffineRelu) s = vmaxq_f32(s, zero);
    return s;
  }
};

// The clamped input row iy and whether it exists.
inline const float* neonRow(const float* in, int in_w, int in_h, int iy, bool* exists) {
  *exists = iy >= 0 && iy < in_h;
  return in + static_cast<size_t>(iy < 0 ? 0 : iy >= in_h ? in_h - 1 : iy) * in_w;
}

// Where a vector of four outputs lies in its row.
enum ChunkKind { kChunkLeft, kChunkInside, kChunkRight };

// Stride 1: the taps of outputs x .. x + 3 from one input row. Left: x is 0
// and column -1 is padding; right: column x + 4 is.
template <int kKind>
DW_INLINE void taps1(const float* row, int x, f4* l, f4* c, f4* r) {
  const f4 zero = vdupq_n_f32(0.f);
  if constexpr (kKind == kChunkLeft) {
    *c = vld1q_f32(row);
    *r = vld1q_f32(row + 1);
    *l = vextq_f32(zero, *c, 3);
  } else {
    *l = vld1q_f32(row + x - 1);
    *c = vld1q_f32(row + x);
    *r = kKind == kChunkRight ? vextq_f32(*c, zero, 1) : vld1q_f32(row + x + 1);
  }
}

// Input row I of kRows output rows (1 or 2): kernel row I of the first and
// I - 1 of the second.
template <int I, int kRows, int kKind>
DW_INLINE void chunkRow1(const float* row, int x, const Weights9& k, f4* s0, f4* s1) {
  f4 l, c, r;
  taps1<kKind>(row, x, &l, &c, &r);
  if constexpr (I < 3) *s0 = kernelRow<(I < 3 ? I : 0)>(*s0, l, c, r, k);
  if constexpr (kRows == 2 && I > 0) *s1 = kernelRow<(I > 0 ? I - 1 : 0)>(*s1, l, c, r, k);
}

template <int kRows, int kKind, typename F>
DW_INLINE void chunk1(const float* const* rows, int x, float* o0, float* o1, Weights9& k, f4 vb,
                      const F& finish) {
  opaqueWeights(k);
  f4 s0 = vb, s1 = vb;
  chunkRow1<0, kRows, kKind>(rows[0], x, k, &s0, &s1);
  chunkRow1<1, kRows, kKind>(rows[1], x, k, &s0, &s1);
  chunkRow1<2, kRows, kKind>(rows[2], x, k, &s0, &s1);
  if constexpr (kRows == 2) chunkRow1<3, kRows, kKind>(rows[3], x, k, &s0, &s1);
  vst1q_f32(o0 + x, finish(s0));
  if constexpr (kRows == 2) vst1q_f32(o1 + x, finish(s1));
}

// Tap X of kernel row R for a block of 16 outputs from the 16 columns at p;
// the load moves on.
template <int R, int X>
DW_INLINE void blockTaps1(const float*& p, const Weights9& k, f4* s) {
  const float32x4x4_t v = vld1q_f32_x4(p);
  p += 16;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) s[j] = tapLane<3 * R + X>(s[j], v.val[j], k);
}

// n blocks of 16 outputs of one row from column x on; every column from
// x - 1 to x + 16 n lies inside the input rows. One output row at a time:
// with two, the compiler loads the rows of both ahead and spills the sums.
template <typename F>
DW_INLINE void blocks1(const float* const* rows, int x, int n, float* o, Weights9& k, f4 vb, F& finish) {
  const float *l0 = rows[0] + x - 1, *c0 = rows[0] + x, *r0 = rows[0] + x + 1;
  const float *l1 = rows[1] + x - 1, *c1 = rows[1] + x, *r1 = rows[1] + x + 1;
  const float *l2 = rows[2] + x - 1, *c2 = rows[2] + x, *r2 = rows[2] + x + 1;
  o += x;
  // A copy of its own: the caller's stays in memory, and its values made
  // opaque inside the loop would be stored back on every block.
  F fin = finish;
  for (; n > 0; n--) {
    opaqueWeights(k);
    fin.opaque();
    opaquePointer(l0), opaquePointer(c0), opaquePointer(r0);
    opaquePointer(l1), opaquePointer(c1), opaquePointer(r1);
    opaquePointer(l2), opaquePointer(c2), opaquePointer(r2);
    opaquePointer(o);
    f4 s[4] = {vb, vb, vb, vb};
    blockTaps1<0, 0>(l0, k, s);
    blockTaps1<0, 1>(c0, k, s);
    blockTaps1<0, 2>(r0, k, s);
    blockTaps1<1, 0>(l1, k, s);
    blockTaps1<1, 1>(c1, k, s);
    blockTaps1<1, 2>(r1, k, s);
    blockTaps1<2, 0>(l2, k, s);
    blockTaps1<2, 1>(c2, k, s);
    blockTaps1<2, 2>(r2, k, s);
    // Four stores: a four-register store of the results goes through the
    // stack.
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) vst1q_f32(o + 4 * j, fin(s[j]));
    o += 16;
  }
}

// kRows output rows of stride 1 from rows[0 .. kRows + 1]; out_w >= 5 and
// out_w <= in_w (the last output reads column in_w, padding, when equal).
template <int kRows, typename F>
DW_INLINE void rows1(const float* const* rows, int in_w, float* o0, float* o1, int out_w, int blocks,
                     Weights9& k, f4 vb, F& finish) {
  chunk1<kRows, kChunkLeft>(rows, 0, o0, o1, k, vb, finish);
  blocks1(rows, 4, blocks, o0, k, vb, finish);
  if constexpr (kRows == 2) blocks1(rows + 1, 4, blocks, o1, k, vb, finish);
  int x = 4 + 16 * blocks;
  for (; x < out_w - 4; x += 4) chunk1<kRows, kChunkInside>(rows, x, o0, o1, k, vb, finish);
  if (out_w == in_w)
    chunk1<kRows, kChunkRight>(rows, out_w - 4, o0, o1, k, vb, finish);
  else
    chunk1<kRows, kChunkInside>(rows, out_w - 4, o0, o1, k, vb, finish);
}

// The first output row at or after y0 whose input rows all exist from then
// on (lo), and the first after those (hi): rows [lo, hi) run with the same
// weights, their input rows advancing by stride rows each.
inline void interiorRows(int stride, int in_h, int pad_top, int out_h, int* lo, int* hi) {
  int y = 0;
  while (y < out_h && stride * y - pad_top < 0) y++;
  *lo = y;
  while (y < out_h && stride * y - pad_top + 2 < in_h) y++;
  *hi = y;
}

// One output row at stride S whose kernel rows may lie in the padding,
// called: such rows are few, and the rows between them keep their code
// (and the weights in registers) to themselves.
template <int S, typename F>
__attribute__((noinline)) void edgeRow(const float* in, int in_w, int in_h, int pad_top, float* out,
                                       int out_w, int y, int blocks, const float* w9, f4 vb, const F& finish);

template <typename F>
DW_INLINE void neonPlane1(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                          const float* w9, float bias, const F& finish) {
  const f4 vb = vdupq_n_f32(bias);
  Weights9 all = weights9(w9, true, true, true);
  F fin = finish;
  // Blocks of 16 from column 4 on, each reading one column past its end.
  const int reach = out_w < in_w - 1 ? out_w : in_w - 1;
  const int blocks = reach >= 20 ? (reach - 4) / 16 : 0;
  int lo, hi;
  interiorRows(1, in_h, pad_top, out_h, &lo, &hi);
  int y = 0;
  for (; y < lo; y++) edgeRow<1>(in, in_w, in_h, pad_top, out, out_w, y, blocks, w9, vb, fin);
  const size_t in_step = static_cast<size_t>(in_w), out_step = static_cast<size_t>(out_w);
  const float* r = in + static_cast<size_t>(y - pad_top) * in_step;
  float* o = out + static_cast<size_t>(y) * out_step;
  for (; y + 1 < hi; y += 2) {
    const float* rows[4] = {r, r + in_step, r + 2 * in_step, r + 3 * in_step};
    rows1<2>(rows, in_w, o, o + out_step, out_w, blocks, all, vb, fin);
    r += 2 * in_step;
    o += 2 * out_step;
  }
  for (; y < out_h; y++) edgeRow<1>(in, in_w, in_h, pad_top, out, out_w, y, blocks, w9, vb, fin);
}

// Stride 2: the taps of outputs x .. x + 3 from one input row, columns
// 2x - 1 .. 2x + 7. Left: x is 0 and column -1 is padding; right: column
// 2x + 7 is.
template <int kKind>
DW_INLINE void taps2(const float* row, int x, f4* l, f4* c, f4* r) {
  const f4 zero = vdupq_n_f32(0.f);
  if constexpr (kKind == kChunkLeft) {
    const float32x4x2_t v = vld2q_f32(row);
    *c = v.val[0];
    *r = v.val[1];
    *l = vextq_f32(zero, v.val[1], 3);
  } else if constexpr (kKind == kChunkRight) {
    const float32x4x2_t v = vld2q_f32(row + 2 * x - 1);
    *l = v.val[0];
    *c = v.val[1];
    *r = vextq_f32(v.val[0], zero, 1);
  } else {
    *l = vld2q_f32(row + 2 * x - 1).val[0];
    const float32x4x2_t v = vld2q_f32(row + 2 * x);
    *c = v.val[0];
    *r = v.val[1];
  }
}

template <int kKind, typename F>
DW_INLINE void chunk2(const float* const* rows, int x, float* o, Weights9& k, f4 vb, const F& finish) {
  opaqueWeights(k);
  f4 s = vb, l, c, r;
  taps2<kKind>(rows[0], x, &l, &c, &r);
  s = kernelRow<0>(s, l, c, r, k);
  taps2<kKind>(rows[1], x, &l, &c, &r);
  s = kernelRow<1>(s, l, c, r, k);
  taps2<kKind>(rows[2], x, &l, &c, &r);
  s = kernelRow<2>(s, l, c, r, k);
  vst1q_f32(o + x, finish(s));
}

// Kernel row R of a block of 8 outputs: ld4 splits columns 2x - 1 ..
// 2x + 15 by their position modulo 4, which gives the taps of the even
// outputs x, x + 2, .. and the odd ones x + 1, x + 3, .. apart. b points at
// column 2x - 1 and p at 2x; both move on.
template <int R>
DW_INLINE void blockRow2(const float*& b, const float*& p, const Weights9& k, f4* even, f4* odd) {
  const float32x4_t before = vld4q_f32(b).val[0];
  const float32x4x4_t v = vld4q_f32(p);
  b += 16;
  p += 16;
  *even = kernelRow<R>(*even, before, v.val[0], v.val[1], k);
  *odd = kernelRow<R>(*odd, v.val[1], v.val[2], v.val[3], k);
}

// n blocks of 8 outputs of one row from output x on; every column from
// 2x - 1 to 2x + 16 n - 1 lies inside the input rows.
template <typename F>
DW_INLINE void blocks2(const float* const* rows, int x, int n, float* o, Weights9& k, f4 vb, F& finish) {
  const float *b0 = rows[0] + 2 * x - 1, *p0 = rows[0] + 2 * x;
  const float *b1 = rows[1] + 2 * x - 1, *p1 = rows[1] + 2 * x;
  const float *b2 = rows[2] + 2 * x - 1, *p2 = rows[2] + 2 * x;
  o += x;
  F fin = finish;  // as in blocks1
  for (; n > 0; n--) {
    opaqueWeights(k);
    fin.opaque();
    opaquePointer(b0), opaquePointer(p0), opaquePointer(b1), opaquePointer(p1);
    opaquePointer(b2), opaquePointer(p2), opaquePointer(o);
    f4 even = vb, odd = vb;
    blockRow2<0>(b0, p0, k, &even, &odd);
    blockRow2<1>(b1, p1, k, &even, &odd);
    blockRow2<2>(b2, p2, k, &even, &odd);
    vst2q_f32(o, float32x4x2_t{{fin(even), fin(odd)}});
    o += 8;
  }
}

// One output row of stride 2 from rows[0 .. 2]; out_w >= 5 and
// 2 out_w - 1 <= in_w (the last output reads column in_w, padding, when
// equal).
template <typename F>
DW_INLINE void row2(const float* const* rows, int in_w, float* o, int out_w, int blocks, Weights9& k, f4 vb,
                    F& finish) {
  chunk2<kChunkLeft>(rows, 0, o, k, vb, finish);
  blocks2(rows, 4, blocks, o, k, vb, finish);
  int x = 4 + 8 * blocks;
  for (; x < out_w - 4; x += 4) chunk2<kChunkInside>(rows, x, o, k, vb, finish);
  if (2 * out_w - 1 == in_w)
    chunk2<kChunkRight>(rows, out_w - 4, o, k, vb, finish);
  else
    chunk2<kChunkInside>(rows, out_w - 4, o, k, vb, finish);
}

template <typename F>
DW_INLINE void neonPlane2(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                          const float* w9, float bias, const F& finish) {
  const f4 vb = vdupq_n_f32(bias);
  Weights9 all = weights9(w9, true, true, true);
  F fin = finish;
  // Blocks of 8 from output 4 on: block n reads up to column 23 + 16 n.
  int blocks = 0;
  while (4 + 8 * (blocks + 1) <= out_w && 8 + 16 * (blocks + 1) <= in_w) blocks++;
  int lo, hi;
  interiorRows(2, in_h, pad_top, out_h, &lo, &hi);
  int y = 0;
  for (; y < lo; y++) edgeRow<2>(in, in_w, in_h, pad_top, out, out_w, y, blocks, w9, vb, fin);
  const size_t in_step = static_cast<size_t>(in_w), out_step = static_cast<size_t>(out_w);
  const float* r = in + static_cast<size_t>(2 * y - pad_top) * in_step;
  float* o = out + static_cast<size_t>(y) * out_step;
  for (; y < hi; y++) {
    const float* rows[3] = {r, r + in_step, r + 2 * in_step};
    row2(rows, in_w, o, out_w, blocks, all, vb, fin);
    r += 2 * in_step;
    o += out_step;
  }
  for (; y < out_h; y++) edgeRow<2>(in, in_w, in_h, pad_top, out, out_w, y, blocks, w9, vb, fin);
}

// Stride 1 with no finish, and stride 2 with no finish, the affine one or the
// slope alone, inlined in the plane's dispatch, the others called: the
// compiler's own choice between the two takes more instructions per plane.
template <typename F>
__attribute__((noinline)) void neonPlane1Called(const float* in, int in_w, int in_h, int pad_top, float* out,
                                                int out_w, int out_h, const float* w9, float bias,
                                                const F& finish) {
  neonPlane1(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
}

template <typename F>
__attribute__((noinline)) void neonPlane2Called(const float* in, int in_w, int in_h, int pad_top, float* out,
                                                int out_w, int out_h, const float* w9, float bias,
                                                const F& finish) {
  neonPlane2(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
}

template <int S, typename F>
void edgeRow(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int y, int blocks,
             const float* w9, f4 vb, const F& finish) {
  const float* rows[3];
  bool e[3];
  for (int i = 0; i < 3; i++) rows[i] = neonRow(in, in_w, in_h, S * y - pad_top + i, &e[i]);
  Weights9 k = weights9(w9, e[0], e[1], e[2]);
  F fin = finish;
  float* o = out + static_cast<size_t>(y) * out_w;
  if constexpr (S == 1)
    rows1<1>(rows, in_w, o, o, out_w, blocks, k, vb, fin);
  else
    row2(rows, in_w, o, out_w, blocks, k, vb, fin);
}

// Rows of a width known at compile time (stride 1, one zero column on either
// side): the chunks of 4 outputs at 0, 4, .. and, where the width is no
// multiple of 4, one more ending at the row's end, unrolled whole so that a
// row's taps come from a few multi-register loads (the columns before, at
// and after the chunks are runs of consecutive vectors) and no row pays for
// loop or edge set-up. Two output rows share the four input rows they read.
template <int kW>
struct NarrowRow {
  static constexpr int full = kW / 4;
  static constexpr bool tail = kW % 4 != 0;
  static constexpr int chunks = full + (tail ? 1 : 0);
  // Chunks whose column after lies inside the row.
  static constexpr int right_inside = tail ? full : full - 1;
  static constexpr int x(int j) { return j < full ? 4 * j : kW - 4; }
};

// N (1 to 4) consecutive vectors from p in one load.
template <int N>
DW_INLINE void loadRun(const float* p, f4* d) {
  if constexpr (N == 4) {
    const float32x4x4_t v = vld1q_f32_x4(p);
    d[0] = v.val[0], d[1] = v.val[1], d[2] = v.val[2], d[3] = v.val[3];
  } else if constexpr (N == 3) {
    const float32x4x3_t v = vld1q_f32_x3(p);
    d[0] = v.val[0], d[1] = v.val[1], d[2] = v.val[2];
  } else if constexpr (N == 2) {
    const float32x4x2_t v = vld1q_f32_x2(p);
    d[0] = v.val[0], d[1] = v.val[1];
  } else if constexpr (N == 1) {
    d[0] = vld1q_f32(p);
  }
}

constexpr int minInt(int a, int b) { return a < b ? a : b; }

// The taps of chunks [J0, J1) of one input row, indexed from J0: the runs of
// columns at, before and after the chunks from pc, pl and pr.
template <int kW, int J0, int J1>
DW_INLINE void narrowTaps(const float* pc, const float* pl, const float* pr, f4* l, f4* c, f4* r) {
  using R = NarrowRow<kW>;
  const f4 zero = vdupq_n_f32(0.f);
  constexpr int at = minInt(J1, R::full);
  loadRun<at - J0>(pc, c);
  constexpr int l0 = J0 > 0 ? J0 : 1;
  if constexpr (at > l0) loadRun<at - l0>(pl, l + (l0 - J0));
  if constexpr (J0 == 0) l[0] = vextq_f32(zero, c[0], 3);
  constexpr int ri = minInt(J1, R::right_inside);
  if constexpr (ri > J0) loadRun<ri - J0>(pr, r);
  if constexpr (!R::tail && J1 == R::full) r[J1 - 1 - J0] = vextq_f32(c[J1 - 1 - J0], zero, 1);
  if constexpr (R::tail && J1 == R::chunks) {
    constexpr int t = R::full - J0;
    c[t] = vld1q_f32(pc + kW - 4 - 4 * J0);
    l[t] = vld1q_f32(pc + kW - 5 - 4 * J0);
    r[t] = vextq_f32(c[t], zero, 1);
  }
}

// Ties a row pointer to the sums: the loads of the next input row wait for
// the multiply-adds of this one, so that no more taps are live than one
// row's (loaded ahead, the taps of every row spill).
template <int N>
DW_INLINE void rowBarrier(const f4* s, const float*& p) {
#pragma GCC unroll 4
  for (int j = 0; j < N; j++) __asm__("" : "+r"(p) : "w"(s[j]));
}

// Input row I of kRows output rows: kernel row I of the first and I - 1 of
// the second, for chunks [J0, J1).
template <int kW, int kRows, int J0, int J1, int I>
DW_INLINE void narrowInput(const float* row, const Weights9& k, f4* s0, f4* s1) {
  f4 l[4], c[4], r[4];
  narrowTaps<kW, J0, J1>(row + 4 * J0, row + 4 * (J0 > 0 ? J0 : 1) - 1, row + 4 * J0 + 1, l, c, r);
#pragma GCC unroll 4
  for (int j = 0; j < J1 - J0; j++) {
    if constexpr (I < 3) s0[j] = kernelRow<(I < 3 ? I : 0)>(s0[j], l[j], c[j], r[j], k);
    if constexpr (kRows == 2 && I > 0) s1[j] = kernelRow<(I > 0 ? I - 1 : 0)>(s1[j], l[j], c[j], r[j], k);
  }
}

// Input row I, once the rows before it are summed; none where bit I of
// kSkip says that the row lies in the padding.
template <int kW, int kRows, int kSkip, int J0, int J1, int I>
DW_INLINE void narrowInputAfter(const float* const* rows, const Weights9& k, f4* s0, f4* s1) {
  if constexpr ((kSkip >> I & 1) != 0) return;
  const float* row = rows[I];
  if constexpr (I > 0) rowBarrier<J1 - J0>(I < 3 ? s0 : s1, row);
  narrowInput<kW, kRows, J0, J1, I>(row, k, s0, s1);
}

// kRows output rows of width kW from rows[0 .. kRows + 1], chunks from J0
// on, four at a time (the sums of more would not stay in registers).
template <int kW, int kRows, int kSkip, int J0, typename F>
DW_INLINE void narrowRows(const float* const* rows, float* o0, float* o1, Weights9& k, f4 vb, const F& fin) {
  constexpr int J1 = minInt(J0 + 4, NarrowRow<kW>::chunks);
  opaqueWeights(k);
  f4 s0[4], s1[4];
#pragma GCC unroll 4
  for (int j = 0; j < J1 - J0; j++) s0[j] = s1[j] = vb;
  narrowInputAfter<kW, kRows, kSkip, J0, J1, 0>(rows, k, s0, s1);
  narrowInputAfter<kW, kRows, kSkip, J0, J1, 1>(rows, k, s0, s1);
  narrowInputAfter<kW, kRows, kSkip, J0, J1, 2>(rows, k, s0, s1);
  if constexpr (kRows == 2) narrowInputAfter<kW, kRows, kSkip, J0, J1, 3>(rows, k, s0, s1);
#pragma GCC unroll 4
  for (int j = 0; j < J1 - J0; j++) {
    vst1q_f32(o0 + NarrowRow<kW>::x(J0 + j), fin(s0[j]));
    if constexpr (kRows == 2) vst1q_f32(o1 + NarrowRow<kW>::x(J0 + j), fin(s1[j]));
  }
  if constexpr (J1 < NarrowRow<kW>::chunks) narrowRows<kW, kRows, kSkip, J1>(rows, o0, o1, k, vb, fin);
}

// The first or last rows of a plane, whose input rows in the padding (bits
// of kSkip) are left out rather than read with zero weights, so that they
// run as pairs too; called: they are few, and the pairs between them keep
// their registers to themselves.
template <int kW, int kRows, int kSkip, typename F>
__attribute__((noinline)) void narrowEdge(const float* const* rows, float* o, Weights9 k, f4 vb,
                                          const F& finish) {
  F fin = finish;
  narrowRows<kW, kRows, kSkip, 0>(rows, o, o + kW, k, vb, fin);
}

// Whether narrowPlane1 takes the plane: above its first output row and below
// its last, either one input row or padding.
inline bool narrowRowsFit(int in_h, int pad_top, int out_h) {
  const int below = in_h - (1 - pad_top) - out_h;
  return (pad_top == 0 || pad_top == 1) && (below == 0 || below == 1);
}

// Called: inlined, it would change what the compiler inlines of the other
// kernels into the plane's dispatch, and their code with it.
template <int kW, typename F>
__attribute__((noinline)) void narrowPlane1(const float* in, int in_h, int pad_top, float* out, int out_h,
                                            const float* w9, float bias, const F& finish) {
  const f4 vb = vdupq_n_f32(bias);
  const Weights9 all = weights9(w9, true, true, true);
  F fin = finish;
  const bool top = pad_top == 1, bottom = in_h - (1 - pad_top) == out_h;
  // Input row r of the pair or row from output row y (r - 1 above it
  // when top; the first row stands in for the padding, which is not read).
  auto rowsAt = [&](int y, const float** rows, int n) {
    for (int i = 0; i < n; i++) {
      const int iy = y - pad_top + i;
      rows[i] = iy >= 0 && iy < in_h ? in + static_cast<size_t>(iy) * kW : in;
    }
  };
  const float* rows[4];
  int y = 0;
  if (top && out_h >= 2) {
    rowsAt(0, rows, 4);
    if (bottom && out_h == 2) return narrowEdge<kW, 2, 9>(rows, out, all, vb, fin);
    narrowEdge<kW, 2, 1>(rows, out, all, vb, fin);
    y = 2;
  }
  // Pairs whose input rows all exist.
  const int end = bottom ? out_h - 2 : out_h - 1;
  if (y < end) {
    Weights9 k = all;
    const float* r = in + static_cast<size_t>(y - pad_top) * kW;
    float* o = out + static_cast<size_t>(y) * kW;
    for (; y < end; y += 2) {
      opaquePointer(r);
      opaquePointer(o);
      fin.opaque();
      const float* pair[4] = {r, r + kW, r + 2 * kW, r + 3 * kW};
      narrowRows<kW, 2, 0, 0>(pair, o, o + kW, k, vb, fin);
      r += 2 * kW;
      o += 2 * kW;
    }
  }
  float* o = out + static_cast<size_t>(y) * kW;
  if (y + 1 < out_h) {
    rowsAt(y, rows, 4);
    narrowEdge<kW, 2, 8>(rows, o, all, vb, fin);
    y += 2;
    o += 2 * kW;
  }
  if (y < out_h) {
    rowsAt(y, rows, 3);
    const int skip = (top && y == 0 ? 1 : 0) | (bottom ? 4 : 0);
    if (skip == 0)
      narrowEdge<kW, 1, 0>(rows, o, all, vb, fin);
    else if (skip == 1)
      narrowEdge<kW, 1, 1>(rows, o, all, vb, fin);
    else if (skip == 4)
      narrowEdge<kW, 1, 4>(rows, o, all, vb, fin);
    else
      narrowEdge<kW, 1, 5>(rows, o, all, vb, fin);
  }
}

// Narrow planes at stride 1 with a zero column on either side: the rows'
// edges and the rows of few blocks cost more than their blocks. The plane is
// copied into rows of in_w + 1 floats, the extra one zero, with zero rows
// above and below: the zero between two rows is the column after the one
// and before the next, so that the whole plane is one run of blocks, the
// sums of the zero columns thrown away when the rows are copied out.
constexpr int kFlatFloats = 3072;  // on the stack: the copy and the sums
constexpr int kFlatMaxWidth = 15;

// Floats of the copy and of the sums (whole blocks) for the plane.
inline void flatSizes(int w, int out_h, int* copy, int* sums) {
  const int stride = w + 1;
  *sums = (out_h * stride + 15) / 16 * 16;
  // The last block reads two rows and two floats past its start; vectors
  // that zero the rows may reach three floats past them.
  *copy = *sums + 2 * stride + 2 + 4;
}

inline bool flatShape(int in_w, int out_w, int out_h) {
  if (out_w != in_w || in_w > kFlatMaxWidth) return false;
  int copy, sums;
  flatSizes(in_w, out_h, &copy, &sums);
  return copy + sums <= kFlatFloats;
}

// Copies w floats (w >= 4), the last vector overlapping the one before.
// (The loops here are short: a call of the library's copy or fill, which
// the compiler would make of them, costs more than they do.)
DW_INLINE void copyRow(const float* s, float* d, int w) {
  int c = 0;
  for (; c + 4 <= w; c += 4) {
    opaquePointer(d);
    vst1q_f32(d + c, vld1q_f32(s + c));
  }
  if (c < w) vst1q_f32(d + w - 4, vld1q_f32(s + w - 4));
}

// Zero vectors from d + i, i += 4, while i < n.
DW_INLINE void zeroVectors(float* d, int i, int n) {
  const f4 zero = vdupq_n_f32(0.f);
  for (; i < n; i += 4) {
    opaquePointer(d);
    vst1q_f32(d + i, zero);
  }
}

template <typename F>
void neonFlat1(const float* in, int w, int in_h, int pad_top, float* out, int out_h, const float* w9,
               float bias, const F& finish) {
  float buffer[kFlatFloats];
  int copy_size, sums_size;
  flatSizes(w, out_h, &copy_size, &sums_size);
  float* const copy = buffer;
  float* const sums = buffer + copy_size;
  const int stride = w + 1, rows = out_h + 2;
  // Copy row r is input row r - pad_top; its float 0 is the zero column.
  for (int r = 0; r < rows; r++) {
    float* d = copy + static_cast<size_t>(r) * stride;
    const int iy = r - pad_top;
    if (iy >= 0 && iy < in_h) {
      d[0] = 0.f;
      copyRow(in + static_cast<size_t>(iy) * w, d + 1, w);
    } else {
      zeroVectors(d, 0, stride);
    }
  }
  zeroVectors(copy, rows * stride, copy_size - 3);
  Weights9 k = weights9(w9, true, true, true);
  F fin = finish;
  const float* kernel_rows[3] = {copy + 1, copy + stride + 1, copy + 2 * stride + 1};
  blocks1(kernel_rows, 0, sums_size / 16, sums, k, vdupq_n_f32(bias), fin);
  for (int y = 0; y < out_h; y++)
    copyRow(sums + static_cast<size_t>(y) * stride, out + static_cast<size_t>(y) * w, w);
}

template <int kKind>
DW_INLINE void neonPlane(const float* in, int in_w, int in_h, int stride, int pad_top, float* out, int out_w,
                         int out_h, const float* w9, float bias, const Finish<kKind>& finish) {
  // Every plane passes here: the widths unrolled whole are told apart by a
  // bit test, stride 2 by a test ahead of that one.
  constexpr uint64_t narrow_widths = 1ull << 7 | 1ull << 14 | 1ull << 28 | 1ull << 56;
  if (stride != 1) {
    if constexpr (kKind == kFinishNone || kKind == kFinishAffine || kKind == kFinishPrelu)
      neonPlane2(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
    else
      neonPlane2Called(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
  } else if (static_cast<unsigned>(in_w) < 64 && (narrow_widths >> in_w & 1) != 0 && out_w == in_w &&
             narrowRowsFit(in_h, pad_top, out_h)) {
    if (in_w == 7)
      narrowPlane1<7>(in, in_h, pad_top, out, out_h, w9, bias, finish);
    else if (in_w == 14)
      narrowPlane1<14>(in, in_h, pad_top, out, out_h, w9, bias, finish);
    else if (in_w == 28)
      narrowPlane1<28>(in, in_h, pad_top, out, out_h, w9, bias, finish);
    else
      narrowPlane1<56>(in, in_h, pad_top, out, out_h, w9, bias, finish);
  } else if (flatShape(in_w, out_w, out_h)) {
    neonFlat1(in, in_w, in_h, pad_top, out, out_h, w9, bias, finish);
  } else if constexpr (kKind == kFinishNone) {
    neonPlane1(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
  } else {
    neonPlane1Called(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
  }
}

// Whether the NEON kernels take the plane: a zero column on the left, at
// most one on the right, and rows of five outputs at least.
inline bool neonShape(int in_w, int in_h, int stride, int pad_left, int out_w, int out_h) {
  if (pad_left != 1 || in_h <= 0 || out_h <= 0 || out_w < 5) return false;
  return stride == 1 ? out_w <= in_w : 2 * out_w - 1 <= in_w;
}

// The plane through the NEON kernels, the finish in registers where it is
// one of the Finish kinds, else applied after.
void neonDepthwise(const float* in, int in_w, int in_h, int stride, int pad_top, float* out, int out_w,
                   int out_h, const float* w9, float bias, const Activation& act, const RowStage& stage,
                   int channel) {
  const bool staged = !stage.empty();
  auto run = [&](auto finish) __attribute__((always_inline)) {
    neonPlane(in, in_w, in_h, stride, pad_top, out, out_w, out_h, w9, bias, finish);
  };
  // Each finish loads and broadcasts only the values it uses: this runs on
  // every plane.
  const f4 zero = vdupq_n_f32(0.f);
  if (!staged && act.type == 1) return run(Finish<kFinishRelu>{zero, zero, zero});
  if (!staged && act.type == 3)
    return run(Finish<kFinishClip>{vdupq_n_f32(act.p0), vdupq_n_f32(act.p1), zero});
  if (act.type == 0 && staged) {
    const bool relu = stage.relu && stage.neg == nullptr;
    if (stage.mul) {
      const f4 vm = vdupq_n_f32(stage.mul[channel]), va = vdupq_n_f32(stage.add ? stage.add[channel] : 0.f);
      if (stage.neg) return run(Finish<kFinishAffinePrelu>{vm, va, vdupq_n_f32(stage.neg[channel])});
      if (relu) return run(Finish<kFinishAffineRelu>{vm, va, zero});
      return run(Finish<kFinishAffine>{vm, va, zero});
    }
    if (stage.neg) return run(Finish<kFinishPrelu>{zero, zero, vdupq_n_f32(stage.neg[channel])});
    if (relu) return run(Finish<kFinishRelu>{zero, zero, zero});
  }
  run(Finish<kFinishNone>{zero, zero, zero});
  if (act.type != 0 || staged) finishPlane(out, out_w * out_h, act, stage, channel);
}
#undef DW_INLINE
#endif  // KERNEL_DEPTHWISE_NEON

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_DEPTHWISE_NEON_H_
