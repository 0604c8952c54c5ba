// The depthwise 3x3 kernel (Isa::depthwise3x3): the walks every variant
// has, and the choice between them and the instruction-set specific ones of
// x86/depthwise_wide.h and arm/depthwise_neon.h.

#ifndef PELLUCOR_NN_KERNELS_DEPTHWISE_H_
#define PELLUCOR_NN_KERNELS_DEPTHWISE_H_

#include "kernels/arm/depthwise_neon.h"
#include "kernels/epilogue.h"
#include "kernels/vector.h"
#include "kernels/x86/depthwise_wide.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

// VW outputs of one row: the sum over the kernel rows that exist (a null
// row lies in the zero padding) for input columns from c0 on. kInside says
// that every column read lies inside the row, so no lane needs masking.
template <int S, bool kInside>
inline vf depthwiseChunk(const float* const* rows, int c0, int w, const vf* k, vf acc) {
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ky++) {
    const float* r = rows[ky];
    if (r == nullptr) continue;
    vf t0, t1, t2;
    if (S == 1) {
      t0 = kInside ? load(r + c0) : loadCols(r, c0, w);
      t1 = kInside ? load(r + c0 + 1) : loadCols(r, c0 + 1, w);
      t2 = kInside ? load(r + c0 + 2) : loadCols(r, c0 + 2, w);
    } else {
      const vf a0 = kInside ? load(r + c0) : loadCols(r, c0, w);
      const vf a1 = kInside ? load(r + c0 + VW) : loadCols(r, c0 + VW, w);
      const vf b0 = kInside ? load(r + c0 + 2) : loadCols(r, c0 + 2, w);
      const vf b1 = kInside ? load(r + c0 + 2 + VW) : loadCols(r, c0 + 2 + VW, w);
      t0 = evenLanes(a0, a1);
      t1 = oddLanes(a0, a1);
      t2 = evenLanes(b0, b1);
    }
    acc += k[3 * ky] * t0 + k[3 * ky + 1] * t1 + k[3 * ky + 2] * t2;
  }
  return acc;
}

template <int S>
void depthwisePlane(const float* in, int in_w, int in_h, int pad_left, int pad_top, float* out, int out_w,
                    int out_h, const float* w9, float bias, const Activation& act, const RowStage& stage,
                    int channel) {
  vf k[9];
  for (int i = 0; i < 9; i++) k[i] = splat(w9[i]);
  const vf vb = splat(bias);
  const bool vector_act = activatesInRegisters(act);
  const bool staged = !stage.empty();
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  // Columns a chunk reads, from its first one on.
  const int span = S == 1 ? VW + 2 : 2 * VW + 2;
  // Input row iy, or null where it lies in the zero padding.
  auto inputRow = [&](int iy) {
    return iy >= 0 && iy < in_h ? in + static_cast<size_t>(iy) * in_w : nullptr;
  };
  // Activation and stage of the sums for outputs x0 .. x0 + VW - 1 of row o.
  auto emit = [&](vf s, float* o, int x0) {
    s = activateVector(act, s);
    if (staged) s = applyRow(ops, s);
    if (x0 + VW <= out_w)
      store(o + x0, s);
    else
      storeFirst(o + x0, s, out_w - x0);
  };
  int y = 0;
  if (S == 1) {
    // Two output rows at a time read four input rows between them, so each
    // input row is loaded once per chunk instead of three times.
    for (; y + 1 < out_h; y += 2) {
      const float* rows[4];
      for (int r = 0; r < 4; r++) rows[r] = inputRow(y + r - pad_top);
      float* o0 = out + static_cast<size_t>(y) * out_w;
      for (int x0 = 0; x0 < out_w; x0 += VW) {
        const int c0 = x0 - pad_left;
        const bool inside = c0 >= 0 && c0 + span <= in_w;
        vf s0 = vb, s1 = vb;
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
          const float* row = rows[r];
          if (row == nullptr) continue;
          const vf t0 = inside ? load(row + c0) : loadCols(row, c0, in_w);
          const vf t1 = inside ? load(row + c0 + 1) : loadCols(row, c0 + 1, in_w);
          const vf t2 = inside ? load(row + c0 + 2) : loadCols(row, c0 + 2, in_w);
          // Input row r is kernel row r of the first output and r - 1 of the second.
          if (r < 3) s0 += k[3 * r] * t0 + k[3 * r + 1] * t1 + k[3 * r + 2] * t2;
          if (r > 0) s1 += k[3 * r - 3] * t0 + k[3 * r - 2] * t1 + k[3 * r - 1] * t2;
        }
        emit(s0, o0, x0);
        emit(s1, o0 + out_w, x0);
      }
      if (!vector_act) activateStored(act, o0, 2 * static_cast<size_t>(out_w));
    }
  }
  for (; y < out_h; y++) {
    const float* rows[3];
    for (int ky = 0; ky < 3; ky++) rows[ky] = inputRow(y * S + ky - pad_top);
    float* o = out + static_cast<size_t>(y) * out_w;
    for (int x0 = 0; x0 < out_w; x0 += VW) {
      const int c0 = x0 * S - pad_left;
      emit(c0 >= 0 && c0 + span <= in_w ? depthwiseChunk<S, true>(rows, c0, in_w, k, vb)
                                        : depthwiseChunk<S, false>(rows, c0, in_w, k, vb),
           o, x0);
    }
    if (!vector_act) activateStored(act, o, static_cast<size_t>(out_w));
  }
}

typedef int vi __attribute__((vector_size(VW * 4)));

// One kernel row of the flat walk: the vectors at and before the walk's
// position in that row. Each chunk loads only the vector after it and takes
// the taps one column to either side from the neighbouring vectors instead
// of loading them unaligned: three loads per chunk instead of nine, which
// bound the time. (Named members, not arrays, so that they stay in
// registers.)
struct FlatRow {
  vf before, at;
};

// Longest repeat of the column masks (see depthwiseFlat) kept in a table.
constexpr int kMaskTable = 16;

template <bool kValue>
struct BoolConstant {
  static constexpr bool value = kValue;
};

// The three taps of one kernel row for a chunk, then the row moves on.
// Values outside in[lo, hi) read as zero.
template <bool kInside>
inline vf flatTaps(const float* in, int ahead, int lo, int hi, FlatRow& row, vi keep_left, vi keep_right,
                   vf k0, vf k1, vf k2) {
  const vf after = kInside ? load(in + ahead) : loadCols(in + lo, ahead - lo, hi - lo);
  const vf t1 = row.at;
  const vf t0 = (vf)((vi)backLanes(row.before, t1) & keep_left);
  const vf t2 = (vf)((vi)aheadLanes(t1, after) & keep_right);
  row.before = t1;
  row.at = after;
  return k0 * t0 + k1 * t1 + k2 * t2;
}

// Stride 1 with one row and column of padding on every side (every such
// layer of these networks): the plane is walked as one flat run of w * h
// values, so tap (ky, kx) of output p is input p + (ky - 1) * w + kx - 1.
// Row by row, short rows left most lanes of a vector empty and made nearly
// every load a masked one; even on long rows this takes less time than
// output rows in pairs through masked loads, because only the first and last
// vectors of a plane need masked loads. (The wide-vector pairs below mask no
// loads, and take the rows they are faster on.)
// The rows above and below the plane are read from in when `above` and
// `below` say they exist (a band of a larger plane), and as zero otherwise;
// the left taps of column 0 and the right taps of column w - 1, which would
// wrap into the neighbouring row, are cleared by lane masks.
void depthwiseFlat(const float* in, int w, int h, int above, int below, float* out, const float* w9,
                   float bias, const Activation& act, const RowStage& stage, int channel) {
  const vf k0 = splat(w9[0]), k1 = splat(w9[1]), k2 = splat(w9[2]), k3 = splat(w9[3]), k4 = splat(w9[4]);
  const vf k5 = splat(w9[5]), k6 = splat(w9[6]), k7 = splat(w9[7]), k8 = splat(w9[8]);
  const vf vb = splat(bias);
  const int n = w * h;
  // Column of each lane's output, kept below w as the chunk moves on (no
  // division: this runs once per plane, and planes may be small).
  vi col;
  for (int j = 0, c = 0; j < VW; j++) {
    col[j] = c;
    if (++c == w) c = 0;
  }
  int step = VW;
  while (step >= w) step -= w;
  const vi first_col = (vi){}, last_col = first_col + (w - 1);
  // The lanes whose left and right taps exist repeat every w / gcd(w, VW)
  // chunks. Moving col on from chunk to chunk is a chain of dependent
  // operations that would bound the whole walk, so the masks of one repeat
  // come from a table where the repeat is short (every width these networks
  // have).
  // VW is a power of two, so gcd(w, VW) is the lowest set bit of w or VW;
  // no division (planes may be small, and this runs once per plane).
  const int low_bit = w & -w;
  const int period = w >> __builtin_ctz(low_bit < VW ? low_bit : VW);
  const bool table = period <= kMaskTable;
  vi left_table[kMaskTable], right_table[kMaskTable];
  if (table)
    for (int i = 0; i < period; i++) {
      left_table[i] = col != first_col;
      right_table[i] = col != last_col;
      col += step;
      col = col >= w ? col - w : col;
    }
  int entry = 0;
  auto masks = [&](vi* keep_left, vi* keep_right) {
    if (table) {
      *keep_left = left_table[entry];
      *keep_right = right_table[entry];
      entry = entry + 1 == period ? 0 : entry + 1;
    } else {
      *keep_left = col != first_col;
      *keep_right = col != last_col;
      col += step;
      col = col >= w ? col - w : col;
    }
  };
  // What may be read: from the row above to the row below, where they exist.
  const int lo = -above * w, hi = (h + below) * w;
  auto edge = [&](int at) { return loadCols(in + lo, at - lo, hi - lo); };
  FlatRow up{edge(-w - VW), edge(-w)};
  FlatRow mid{edge(-VW), edge(0)};
  FlatRow down{edge(w - VW), edge(w)};
  auto chunk = [&](auto inside, int p) {
    constexpr bool kInside = decltype(inside)::value;
    vi keep_left, keep_right;
    masks(&keep_left, &keep_right);
    vf s = vb;
    s += flatTaps<kInside>(in, p - w + VW, lo, hi, up, keep_left, keep_right, k0, k1, k2);
    s += flatTaps<kInside>(in, p + VW, lo, hi, mid, keep_left, keep_right, k3, k4, k5);
    s += flatTaps<kInside>(in, p + w + VW, lo, hi, down, keep_left, keep_right, k6, k7, k8);
    return s;
  };
  // Chunks before p_in, whose upper row's vector ahead may start before lo,
  // and from the first whose lower row's vector ahead would reach past hi,
  // load through lane masks.
  const int p_in = lo + w - VW > 0 ? (lo + w - VW + VW - 1) / VW * VW : 0;
  int p = 0;
  for (; p < n && p < p_in; p += VW) {
    const vf s = chunk(BoolConstant<false>(), p);
    if (p + VW <= n)
      store(out + p, s);
    else
      storeFirst(out + p, s, n - p);
  }
  for (; p + w + 2 * VW <= hi && p + VW <= n; p += VW) store(out + p, chunk(BoolConstant<true>(), p));
  for (; p < n; p += VW) {
    const vf s = chunk(BoolConstant<false>(), p);
    if (p + VW <= n)
      store(out + p, s);
    else
      storeFirst(out + p, s, n - p);
  }
  // Apart from the sums, which then keep every register they need; the
  // plane is still in L1.
  finishPlane(out, n, act, stage, channel);
}

void depthwise3x3(const float* in, int in_w, int in_h, int stride, int pad_left, int pad_top, float* out,
                  int out_w, int out_h, const float* w9, float bias, const Activation& act,
                  const RowStage& stage, int channel) {
#if defined(KERNEL_DEPTHWISE_NEON)
  if (neonShape(in_w, in_h, stride, pad_left, out_w, out_h))
    return neonDepthwise(in, in_w, in_h, stride, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
#endif
  // Input rows that exist above the first output row's centre and below the
  // last one's (the rest is padding).
  const int above = 1 - pad_top, below = in_h - above - out_h;
#if KERNEL_VW >= 8
  if (pad_left == 1 && stride == 2 && in_w <= kZeroRowFloats)
    return depthwiseWide<2>(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
  if (pad_left == 1 && stride == 1 && out_w == in_w && in_w >= kWideMinWidth && in_w <= kZeroRowFloats)
    return depthwiseWide<1>(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
#endif
  if (stride == 1 && pad_left == 1 && out_w == in_w && out_h > 0 && (above == 0 || above == 1) &&
      (below == 0 || below == 1))
    depthwiseFlat(in + above * in_w, in_w, out_h, above, below, out, w9, bias, act, stage, channel);
  else if (stride == 1)
    depthwisePlane<1>(in, in_w, in_h, pad_left, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
  else
    depthwisePlane<2>(in, in_w, in_h, pad_left, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_DEPTHWISE_H_
