// 3x3 stride-2 convolutions with few input channels (a network's first
// layer, on the image), straight from a padded copy of the input. Included
// by kernels_impl.h inside its anonymous namespace, after the helpers it
// uses.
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
__attribute__((always_inline)) inline void conv3x3s2Tile(const Conv3x3s2Plan& p, const float* w, const float* bias,
                                                         const RowOps* ops, int rows, int q0, int y, int x0, int last,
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
      if (kPart && v == kNB - 1) storeFirst(out + v * VW, s, last);
      else store(out + v * VW, s);
    }
    out += p.out_cstep;
  }
}

#if defined(KERNEL_CONV3X3S2_NEON)
// The whole vectors of output row y for three input channels, by NEON
// intrinsics. Each of the nine input rows has a pointer of its own that its
// loads move on (kept apart by opaquePointer: related ones would become one
// index and an addition per load); the third tap is the even columns moved
// on by one lane, with the column after them from a load 32 bytes on.
template <typename Finish>
struct FinishAct;
template <int kAct, bool kStaged>
struct FinishAct<TileFinish<kAct, kStaged>> {
  static constexpr int value = kAct;
};

// `stage` holds the kC multipliers, addends and slopes of the block's
// uniform row operations, one after the other.
template <int kC, int kNB, bool kFull, typename Finish>
__attribute__((always_inline)) inline void conv3x3s2RowNeon(const Conv3x3s2Plan& p, const float* w, const float* bias,
                                                            const RowOps* ops, const float* stage, int rows, int q0,
                                                            int y, int tiles, const Finish& finish) {
  const float* r[9];
#pragma GCC unroll 9
  for (int i = 0; i < 9; i++) r[i] = p.in + p.in_cstep * static_cast<size_t>(i / 3) + (2 * y + i % 3) * p.in_w;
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
        x2[v] = (vf)vextq_f32((float32x4_t)x0[v], v + 1 < kNB ? (float32x4_t)x0[v + 1 < kNB ? v + 1 : v] : next, 1);
      tapSums<kC, kNB>(acc, x0, wp);
      tapSums<kC, kNB>(acc, x1, wp + kC);
      tapSums<kC, kNB>(acc, x2, wp + 2 * kC);
      wp += 3 * kC;
    }
    float* o = out;
    if constexpr (Finish::kStagedTag) {
      // The stage's coefficients four channels a vector, taken by lane: the
      // same fused operations as applyUniformRow, on fewer loads.
      const TileFinish<FinishAct<Finish>::value, false> act{finish.lo, finish.hi};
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
#endif

// Output rows [y0, y1) of one block. Without the first scheduling pass:
// it hoists the loads of weights and inputs so far ahead of their
// multiply-adds that the sums spill.
template <int kC, bool kFull, int kCin, typename Finish>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-schedule-insns")))
#endif
void conv3x3s2BlockRows(const Conv3x3s2Plan& p, const float* w, const float* bias, const RowOps* ops,
                        [[maybe_unused]] const float* stage, int rows, int q0, int y0, int y1,
                        const Finish& finish) {
  constexpr int kNB = kC >= 16 ? 1 : 2;
  const int out_w = static_cast<int>(p.out_w);
  for (int y = y0; y < y1; y++) {
    int x = 0;
#if defined(KERNEL_CONV3X3S2_NEON)
    if constexpr (kCin == 3) {
      conv3x3s2RowNeon<kC, kNB, kFull>(p, w, bias, ops, stage, rows, q0, y, out_w / (kNB * VW), finish);
      x = out_w / (kNB * VW) * (kNB * VW);
    }
#endif
    if (kNB > 1)
      for (; x + kNB * VW <= out_w; x += kNB * VW)
        conv3x3s2Tile<kC, kNB, false, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, 0, finish);
    for (; x + VW <= out_w; x += VW)
      conv3x3s2Tile<kC, 1, false, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, 0, finish);
    if (x < out_w) conv3x3s2Tile<kC, 1, true, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, out_w - x, finish);
  }
}

template <int kC, typename Finish>
void conv3x3s2Rows(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1, const Finish& finish) {
  const int k = g.in_c * 9;
  const Conv3x3s2Plan p = {g.in, g.in_cstep, static_cast<size_t>(g.in_w), g.in_c,
                           g.out, g.out_cstep, static_cast<size_t>(g.out_w)};
  for (int b = b0; b < b1; b++) {
    const int q0 = b * kC;
    const int rows = g.m - q0 < kC ? g.m - q0 : kC;
    const float* w = g.w_packed + static_cast<size_t>(b) * k * kC;
    float bias[kC], stage[3 * kC] = {};
    RowOps ops[kC];
    for (int j = 0; j < kC; j++) {
      bias[j] = j < rows && g.bias ? g.bias[q0 + j] : 0.f;
      if (j < rows && Finish::kStagedTag) {
        ops[j] = uniformRowOps(g.stage, q0 + j);
        stage[j] = ops[j].mul[0];
        stage[kC + j] = ops[j].add[0];
        stage[2 * kC + j] = ops[j].neg[0];
      }
    }
    if (rows == kC && g.in_c == 3) conv3x3s2BlockRows<kC, true, 3>(p, w, bias, ops, stage, rows, q0, y0, y1, finish);
    else conv3x3s2BlockRows<kC, false, 0>(p, w, bias, ops, stage, rows, q0, y0, y1, finish);
    if (!(g.act.type <= 1 || g.act.type == 3)) {
      for (int j = 0; j < rows; j++) {
        float* o = g.out + static_cast<size_t>(q0 + j) * g.out_cstep + static_cast<size_t>(y0) * g.out_w;
        for (size_t i = 0, n = static_cast<size_t>(y1 - y0) * g.out_w; i < n; i++) o[i] = activate(g.act, o[i]);
      }
    }
  }
}

template <int kC>
void conv3x3s2WithBlock(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1) {
  const bool staged = !g.stage.empty();
  const vf lo = splat(g.act.p0), hi = splat(g.act.p1);
  if (g.act.type == 1) {
    if (staged) conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<1, true>{lo, hi});
    else conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<1, false>{lo, hi});
  } else if (g.act.type == 3) {
    if (staged) conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<3, true>{lo, hi});
    else conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<3, false>{lo, hi});
  } else if (staged) {
    conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<0, true>{lo, hi});
  } else {
    conv3x3s2Rows<kC>(g, y0, y1, b0, b1, TileFinish<0, false>{lo, hi});
  }
}

void conv3x3s2(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1) {
  if (g.block == 16) conv3x3s2WithBlock<16>(g, y0, y1, b0, b1);
  else conv3x3s2WithBlock<8>(g, y0, y1, b0, b1);
}
