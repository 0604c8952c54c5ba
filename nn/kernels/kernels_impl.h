// Body of one kernel variant. The including unit defines KERNEL_NS (its own
// namespace), KERNEL_VW (floats per vector), KERNEL_MR (rows per A panel) and
// KERNEL_NV (vectors per B panel). It may define KERNEL_SPLAT (broadcast),
// KERNEL_LOAD_LANES / KERNEL_STORE_LANES (masked load and store) and the
// shuffle index lists KERNEL_EVEN_LANES, KERNEL_ODD_LANES, KERNEL_ZIP_LOW_LANES
// and KERNEL_ZIP_HIGH_LANES with its own instructions; lane-by-lane code is
// used for any it leaves out. Everything here has internal linkage or lives in
// KERNEL_NS, and nothing from the C++ library is used (only the variant's
// intrinsics headers), so units compiled with different instruction sets
// never share a definition.

#ifndef KERNEL_NS
#error "KERNEL_NS must be defined"
#endif

#include "kernels/kernels.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {

namespace {

constexpr int VW = KERNEL_VW;
constexpr int MR = KERNEL_MR;
constexpr int NV = KERNEL_NV;
constexpr int NR = VW * NV;

typedef float vf __attribute__((vector_size(VW * 4)));
typedef float vfu __attribute__((vector_size(VW * 4), aligned(4), may_alias));

inline vf load(const float* p) { return *reinterpret_cast<const vfu*>(p); }
inline void store(float* p, vf v) { *reinterpret_cast<vfu*>(p) = v; }
// Through the variant's broadcast where it has one: built lane by lane, the
// vector may be assembled in memory from scalar stores, and the wide load
// that follows stalls on them. ({} + x would need a real addition to turn -0
// into +0.)
inline vf splat(float x) {
#if defined(KERNEL_SPLAT)
  return (vf)KERNEL_SPLAT(x);
#else
  vf v;
  for (int i = 0; i < VW; i++) v[i] = x;
  return v;
#endif
}
inline vf vmax(vf a, vf b) { return a > b ? a : b; }
inline vf vmin(vf a, vf b) { return a < b ? a : b; }

// vmax and vmin where the variant has an instruction that takes the other
// operand for a NaN: the same values, a NaN s giving b as there.
inline vf maxNumber(vf s, vf b) {
#if defined(KERNEL_MAX_NUMBER)
  return (vf)KERNEL_MAX_NUMBER(s, b);
#else
  return vmax(s, b);
#endif
}
inline vf minNumber(vf s, vf b) {
#if defined(KERNEL_MIN_NUMBER)
  return (vf)KERNEL_MIN_NUMBER(s, b);
#else
  return vmin(s, b);
#endif
}

inline vf activateVector(const Activation& act, vf v) {
  if (act.type == 1) return vmax(v, splat(0.f));
  if (act.type == 3) return vmin(vmax(v, splat(act.p0)), splat(act.p1));
  return v;
}

// One row of a RowStage; the same operations, in the same order, as the
// separate BatchNorm/Scale and PReLU/ReLU layers.
struct RowOps {
  bool affine = false, rectify = false, relu = false;
  // Zero until set: a caller that leaves the stage empty never reads them, but the compiler
  // cannot see that through the per-row flags.
  vf mul = {}, add = {}, neg = {};
};

inline RowOps rowOps(const RowStage& st, int r) {
  RowOps o;
  o.affine = st.mul != nullptr;
  o.rectify = st.neg != nullptr;
  o.relu = st.relu && !o.rectify;
  o.mul = splat(o.affine ? st.mul[r] : 1.f);
  o.add = splat(o.affine && st.add ? st.add[r] : 0.f);
  o.neg = splat(o.rectify ? st.neg[r] : 0.f);
  return o;
}

inline vf applyRow(const RowOps& o, vf v) {
  if (o.affine) v = o.mul * v + o.add;
  if (o.rectify) v = vmax(v, splat(0.f)) + o.neg * vmin(v, splat(0.f));
  if (o.relu) v = vmax(v, splat(0.f));
  return v;
}

// Lanes j hold row[c + j] where 0 <= c + j < w and zero elsewhere; nothing
// outside [row, row + w) is read.
inline vf loadCols(const float* row, int c, int w) {
  if (c >= 0 && c + VW <= w) return load(row + c);
  const int lo = c < 0 ? -c : 0;
  const int hi = w - c < VW ? w - c : VW;
  if (hi <= lo) return splat(0.f);
#if defined(KERNEL_LOAD_LANES)
  // Masked-off lanes are never accessed, so the address may lie before row.
  const float* base = reinterpret_cast<const float*>(reinterpret_cast<__UINTPTR_TYPE__>(row) +
                                                     static_cast<__INTPTR_TYPE__>(c) * 4);
  return KERNEL_LOAD_LANES(base, lo, hi);
#else
#if KERNEL_VW == 4
  // A row's last few floats (the common case at a row's end): its last
  // whole vector, moved down by constant shuffles.
  if (lo == 0 && w >= VW) {
    const vf t = load(row + w - VW), z = splat(0.f);
    if (hi == 1) return __builtin_shufflevector(t, z, 3, 4, 4, 4);
    if (hi == 2) return __builtin_shufflevector(t, z, 2, 3, 4, 4);
    return __builtin_shufflevector(t, z, 1, 2, 3, 4);
  }
#endif
  vf v = splat(0.f);
  for (int j = lo; j < hi; j++) v[j] = row[c + j];
  return v;
#endif
}

// Stores lanes [0, n) of v, n < VW.
inline void storeFirst(float* p, vf v, int n) {
#if defined(KERNEL_STORE_LANES)
  KERNEL_STORE_LANES(p, v, n);
#elif KERNEL_VW == 4
  typedef float v2u __attribute__((vector_size(8), aligned(4), may_alias));
  if (n >= 2) *reinterpret_cast<v2u*>(p) = __builtin_shufflevector(v, v, 0, 1);
  if (n == 1) p[0] = v[0];
  else if (n == 3) p[2] = v[2];
#else
  for (int j = 0; j < n; j++) p[j] = v[j];
#endif
}

// N consecutive vectors from p, through the variant's multi-register load
// where it has one (one instruction for up to four vectors).
template <int N>
__attribute__((always_inline)) inline void loadRun(const float* p, vf* out) {
#if defined(KERNEL_LOAD_RUN)
  if constexpr (N >= 2 && N <= 4) {
    KERNEL_LOAD_RUN(N, p, out);
    return;
  }
#endif
#pragma GCC unroll 4
  for (int i = 0; i < N; i++) out[i] = load(p + i * VW);
}

template <int kRows>
void packRows(const float* a, int m, int k, float* out) {
  int panels = (m + kRows - 1) / kRows;
  for (int p = 0; p < panels; p++) {
    float* dst = out + static_cast<size_t>(p) * k * kRows;
    for (int kk = 0; kk < k; kk++) {
      for (int r = 0; r < kRows; r++) {
        int row = p * kRows + r;
        dst[static_cast<size_t>(kk) * kRows + r] = row < m ? a[static_cast<size_t>(row) * k + kk] : 0.f;
      }
    }
  }
}

void packA(const float* a, int m, int k, float* out) { packRows<MR>(a, m, k, out); }

// Rows of a gemm_columns panel: two vectors.
constexpr int CMR = 2 * VW;

void packAColumns(const float* a, int m, int k, float* out) { packRows<CMR>(a, m, k, out); }

// Bias of the rows past m, and of layers without one.
constexpr float kZeroRows[MR] = {};

// The sums of one MR x kNV vector tile, bias first and then k = 0, 1, ...
// in order. Inlined with constant indices only, so that the accumulators
// stay in registers from the first multiply-add to the store.
// kRows is MR, or fewer for a last row panel that needs no more (A keeps its
// stride of MR per step).
template <bool kRowTable, int kNV, int kRows = MR>
__attribute__((always_inline)) inline void tileSums(const float* a, int k, const float* bias, const float* b,
                                                    size_t bk, const size_t* row_offsets, vf (&acc)[kRows][kNV]) {
#pragma GCC unroll 16
  for (int r = 0; r < kRows; r++) {
    const vf init = splat(bias[r]);
#pragma GCC unroll 4
    for (int v = 0; v < kNV; v++) acc[r][v] = init;
  }
  const float* bp = b;
#if defined(KERNEL_LANE_FMA)
  // The panel's column of A as whole vectors, each row's weight taken by
  // lane in the multiply-add; B in one run of vectors. (A as a run too,
  // or two steps' A in one, would need more registers than there are.)
  constexpr int kAV = kRows / VW;
  const auto step = [&](const float* row) __attribute__((always_inline)) {
    vf av[kAV], bv[kNV];
#pragma GCC unroll 4
    for (int i = 0; i < kAV; i++) av[i] = load(a + i * VW);
    loadRun<kNV>(row, bv);
    a += MR;
#pragma GCC unroll 16
    for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 4
      for (int v = 0; v < kNV; v++) acc[r][v] += bv[v] * av[r / VW][r % VW];
    }
  };
  // Two steps a trip: the loop's own instructions are a tenth of the tile's.
  int kk = 0;
  for (; kk + 2 <= k; kk += 2) {
    step(kRowTable ? b + row_offsets[kk] : bp);
    step(kRowTable ? b + row_offsets[kk + 1] : bp + bk);
    bp += 2 * bk;
  }
  if (kk < k) step(kRowTable ? b + row_offsets[kk] : bp);
#else
  for (int kk = 0; kk < k; kk++) {
    vf bv[kNV];
    const float* row = kRowTable ? b + row_offsets[kk] : bp;
#pragma GCC unroll 4
    for (int v = 0; v < kNV; v++) bv[v] = load(row + v * VW);
#pragma GCC unroll 16
    for (int r = 0; r < kRows; r++) {
      const vf av = splat(a[r]);
#pragma GCC unroll 4
      for (int v = 0; v < kNV; v++) acc[r][v] += av * bv[v];
    }
    a += MR;
    bp += bk;
  }
#endif
}

// The activation in registers (kAct 1: ReLU, 3: clip, 0: none there) and
// then, with kStaged, the row stage: chosen once per call, so that the
// tiles carry no tests of their own.
template <int kAct, bool kStaged>
struct TileFinish {
  static constexpr bool kStagedTag = kStaged;
  vf lo, hi;
  vf operator()(const RowOps& o, vf s) const {
    if constexpr (kAct == 1) s = maxNumber(s, splat(0.f));
    if constexpr (kAct == 3) s = minNumber(maxNumber(s, lo), hi);
    if constexpr (kStaged) s = applyRow(o, s);
    return s;
  }
};

// kNV vectors of B per row: NV, or fewer for a last panel whose columns fit
// in fewer vectors, which would otherwise spend its multiply-adds on padding.
// Rows a last row panel of at most half a panel computes, where the A
// panel's column is whole vectors either way (0: none).
constexpr int kHalfRows = MR % (2 * VW) == 0 ? MR / 2 : 0;

// A tile that is not whole: rows [row0, row0 + rows) of the row panel at a,
// n_valid columns; kRows >= rows of them are computed.
template <bool kRowTable, int kNV, int kRows, typename Finish>
__attribute__((always_inline)) inline void partTile(const GemmArgs& g, const float* a, const float* b, size_t bk,
                                                    const size_t* row_offsets, int row0, int rows, float* c,
                                                    int n_valid, const Finish& finish) {
  static_assert(kRows > 0, "a tile has rows");
  float bias[kRows];
  for (int r = 0; r < kRows; r++) bias[r] = g.bias && r < rows ? g.bias[row0 + r] : 0.f;
  vf acc[kRows][kNV];
  tileSums<kRowTable, kNV, kRows>(a, g.k, bias, b, bk, row_offsets, acc);
  const size_t ldc = g.ldc;
#pragma GCC unroll 16
  for (int r = 0; r < kRows; r++) {
    // Rows past m are padding; they are never stored.
    if (r >= rows) break;
    const RowOps o = Finish::kStagedTag ? rowOps(g.stage, row0 + r) : RowOps();
#pragma GCC unroll 4
    for (int v = 0; v < kNV; v++) {
      if ((v + 1) * VW <= n_valid) store(c + v * VW, finish(o, acc[r][v]));
      else if (v * VW < n_valid) storeFirst(c + v * VW, finish(o, acc[r][v]), n_valid - v * VW);
    }
    c += ldc;
  }
}

template <bool kRowTable, int kNV, typename Finish>
__attribute__((always_inline)) inline void panelTiles(const GemmArgs& g, const float* b, size_t bk,
                                                      const size_t* row_offsets, int n0, int n_valid, int mp0,
                                                      int mp1, const Finish& finish) {
  // Copies: the stores through C could otherwise alias the arguments, and
  // every row would reload them.
  const float* const a_packed = g.a_packed;
  const int m = g.m, k = g.k;
  float* const c_base = g.c + n0;
  const size_t ldc = g.ldc;
  const float* const bias_base = g.bias;
  const bool vector_act = g.act.type <= 1 || g.act.type == 3;
  for (int mp = mp0; mp < mp1; mp++) {
    const float* a = a_packed + static_cast<size_t>(mp) * k * MR;
    const int row0 = mp * MR;
    const int rows = m - row0 < MR ? m - row0 : MR;
    float* const c0 = c_base + static_cast<size_t>(row0) * ldc;
    if (rows == MR && n_valid == kNV * VW) {
      vf acc[MR][kNV];
      tileSums<kRowTable, kNV>(a, k, bias_base ? bias_base + row0 : kZeroRows, b, bk, row_offsets, acc);
      float* c = c0;
#pragma GCC unroll 16
      for (int r = 0; r < MR; r++) {
        const RowOps o = Finish::kStagedTag ? rowOps(g.stage, row0 + r) : RowOps();
#pragma GCC unroll 4
        for (int v = 0; v < kNV; v++) store(c + v * VW, finish(o, acc[r][v]));
        c += ldc;
      }
    } else if (kHalfRows > 0 && rows <= kHalfRows) {
      partTile<kRowTable, kNV, (kHalfRows > 0 ? kHalfRows : MR)>(g, a, b, bk, row_offsets, row0, rows, c0, n_valid,
                                                                  finish);
    } else {
      partTile<kRowTable, kNV, MR>(g, a, b, bk, row_offsets, row0, rows, c0, n_valid, finish);
    }
    if (!vector_act)
      for (int r = 0; r < rows; r++) {
        float* c = c0 + static_cast<size_t>(r) * ldc;
        for (int j = 0; j < n_valid; j++) c[j] = activate(g.act, c[j]);
      }
  }
}

// Columns [n0, n0 + n_valid) as consecutive panels of NR, the last one
// narrower when n_valid is not a multiple; each panel computes every row
// panel before the next starts, so that its B stays in cache.
template <bool kRowTable, typename Finish>
void gemmPanelsWith(const GemmArgs& g, const float* b, size_t bk, const size_t* row_offsets, int n0, int n_valid,
                    int mp0, int mp1, const Finish& finish) {
  int n = 0;
  for (; n + NR <= n_valid; n += NR) {
    panelTiles<kRowTable, NV>(g, b + n, bk, row_offsets, n0 + n, NR, mp0, mp1, finish);
  }
  // A last panel of fewer columns computes only the vectors they need.
  const int rest = n_valid - n;
  if (rest == 0) return;
  if (NV > 1 && rest <= VW) panelTiles<kRowTable, 1>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
  else if (NV > 2 && rest <= 2 * VW)
    panelTiles<kRowTable, (NV > 2 ? 2 : NV)>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
  else panelTiles<kRowTable, NV>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
}

template <bool kRowTable>
void gemmPanels(const GemmArgs& g, const float* b, size_t bk, const size_t* row_offsets, int n0, int n_valid,
                int mp0, int mp1) {
  const bool staged = !g.stage.empty();
  const vf lo = splat(g.act.p0), hi = splat(g.act.p1);
  if (g.act.type == 1) {
    if (staged) gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<1, true>{lo, hi});
    else gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<1, false>{lo, hi});
  } else if (g.act.type == 3) {
    if (staged) gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<3, true>{lo, hi});
    else gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<3, false>{lo, hi});
  } else if (staged) {
    gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<0, true>{lo, hi});
  } else {
    gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, TileFinish<0, false>{lo, hi});
  }
}

void gemmPanel(const GemmArgs& g, const float* b, size_t bk, int n0, int n_valid, int mp0, int mp1) {
  gemmPanels<false>(g, b, bk, nullptr, n0, n_valid, mp0, mp1);
}

void gemmPanelRows(const GemmArgs& g, const float* b, const size_t* row_offsets, int n0, int n_valid, int mp0,
                   int mp1) {
  gemmPanels<true>(g, b, 0, row_offsets, n0, n_valid, mp0, mp1);
}

// kNB positions of one CMR-row panel. Each value is summed in the same
// order as in gemmPanelImpl (bias, then k = 0, 1, ...), and the activation
// and the row stage are the same operations, so the two give the same bits.
template <int kNB>
inline void columnsTile(const GemmArgs& g, const float* a, int row0, int rows, const float* b,
                        const size_t* row_offsets, const int* cols, int j0) {
  vf init[2] = {splat(0.f), splat(0.f)};
  if (g.bias) {
    init[0] = loadCols(g.bias + row0, 0, rows);
    init[1] = loadCols(g.bias + row0, VW, rows);
  }
  vf acc[kNB][2];
#pragma GCC unroll 16
  for (int j = 0; j < kNB; j++) {
    acc[j][0] = init[0];
    acc[j][1] = init[1];
  }
  int col[kNB];
#pragma GCC unroll 16
  for (int j = 0; j < kNB; j++) col[j] = cols[j0 + j];
  for (int kk = 0; kk < g.k; kk++) {
    const vf a0 = load(a), a1 = load(a + VW);
    a += CMR;
    const float* row = b + row_offsets[kk];
#pragma GCC unroll 16
    for (int j = 0; j < kNB; j++) {
      const vf bv = splat(row[col[j]]);
      acc[j][0] += a0 * bv;
      acc[j][1] += a1 * bv;
    }
  }
  const bool vector_act = g.act.type <= 1 || g.act.type == 3;
  if (vector_act) {
    // Lanes past m are padding; they are never stored.
    RowOps o[2];
    if (!g.stage.empty()) {
      for (int v = 0; v < 2; v++) {
        o[v].affine = g.stage.mul != nullptr;
        o[v].rectify = g.stage.neg != nullptr;
        o[v].relu = g.stage.relu && !o[v].rectify;
        o[v].mul = o[v].affine ? loadCols(g.stage.mul + row0, v * VW, rows) : splat(1.f);
        o[v].add = o[v].affine && g.stage.add ? loadCols(g.stage.add + row0, v * VW, rows) : splat(0.f);
        o[v].neg = o[v].rectify ? loadCols(g.stage.neg + row0, v * VW, rows) : splat(0.f);
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < kNB; j++)
      for (int v = 0; v < 2; v++) {
        acc[j][v] = activateVector(g.act, acc[j][v]);
        if (!g.stage.empty()) acc[j][v] = applyRow(o[v], acc[j][v]);
      }
  }
  float* c = g.c + static_cast<size_t>(row0) * g.ldc + j0;
  for (int j = 0; j < kNB; j++)
    for (int r = 0; r < rows; r++) {
      const float value = acc[j][r / VW][r % VW];
      c[static_cast<size_t>(r) * g.ldc + j] = vector_act ? value : activate(g.act, value);
    }
}

void gemmColumns(const GemmArgs& g, const float* b, const size_t* row_offsets, const int* cols, int j0, int j1,
                 int mp0, int mp1) {
  constexpr int NB = 8;
  for (int mp = mp0; mp < mp1; mp++) {
    const float* a = g.a_packed + static_cast<size_t>(mp) * g.k * CMR;
    const int row0 = mp * CMR;
    const int rows = g.m - row0 < CMR ? g.m - row0 : CMR;
    int j = j0;
    for (; j + NB <= j1; j += NB) columnsTile<NB>(g, a, row0, rows, b, row_offsets, cols, j);
    switch (j1 - j) {
      case 7: columnsTile<7>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 6: columnsTile<6>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 5: columnsTile<5>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 4: columnsTile<4>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 3: columnsTile<3>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 2: columnsTile<2>(g, a, row0, rows, b, row_offsets, cols, j); break;
      case 1: columnsTile<1>(g, a, row0, rows, b, row_offsets, cols, j); break;
      default: break;
    }
  }
}

void gemvPacked(const GemmArgs& g, const float* x) {
  const int panels = (g.m + MR - 1) / MR;
  for (int p = 0; p < panels; p++) {
    const float* a = g.a_packed + static_cast<size_t>(p) * g.k * MR;
    float acc[MR];
    if constexpr (MR % VW == 0) {
      // The panel's rows as lanes: each row's products summed in the same
      // order as one by one.
      vf sums[MR / VW];
#pragma GCC unroll 4
      for (int i = 0; i < MR / VW; i++) sums[i] = splat(0.f);
      int kk = 0;
#if defined(KERNEL_LANE_FMA)
      // VW steps a trip, x by lane.
      for (; kk + VW <= g.k; kk += VW) {
        const vf xs = load(x + kk);
#pragma GCC unroll 16
        for (int j = 0; j < VW; j++)
#pragma GCC unroll 4
          for (int i = 0; i < MR / VW; i++) sums[i] += load(a + static_cast<size_t>(kk + j) * MR + i * VW) * xs[j];
      }
#endif
      for (; kk < g.k; kk++) {
        const vf xv = splat(x[kk]);
#pragma GCC unroll 4
        for (int i = 0; i < MR / VW; i++) sums[i] += load(a + static_cast<size_t>(kk) * MR + i * VW) * xv;
      }
      for (int r = 0; r < MR; r++) acc[r] = sums[r / VW][r % VW];
    } else {
      for (int r = 0; r < MR; r++) acc[r] = 0.f;
      for (int kk = 0; kk < g.k; kk++) {
        const float xv = x[kk];
#pragma GCC unroll 16
        for (int r = 0; r < MR; r++) acc[r] += a[static_cast<size_t>(kk) * MR + r] * xv;
      }
    }
    for (int r = 0; r < MR && p * MR + r < g.m; r++) {
      const int row = p * MR + r;
      g.c[static_cast<size_t>(row) * g.ldc] = activate(g.act, acc[r] + (g.bias ? g.bias[row] : 0.f));
    }
  }
}

// Even and odd lanes of the 2 * VW floats a, b.
inline vf evenLanes(vf a, vf b) {
#if defined(KERNEL_EVEN_LANES)
  return __builtin_shufflevector(a, b, KERNEL_EVEN_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = 2 * j < VW ? a[2 * j] : b[2 * j - VW];
  return r;
#endif
}

inline vf oddLanes(vf a, vf b) {
#if defined(KERNEL_ODD_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ODD_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = 2 * j + 1 < VW ? a[2 * j + 1] : b[2 * j + 1 - VW];
  return r;
#endif
}

// Lanes VW - 1 .. 2 VW - 2 (back) and 1 .. VW (ahead) of the 2 * VW floats
// a, b: the vector one position before b, and the one after a.
inline vf backLanes(vf a, vf b) {
#if defined(KERNEL_BACK)
  return (vf)KERNEL_BACK(a, b);
#elif defined(KERNEL_BACK_LANES)
  return __builtin_shufflevector(a, b, KERNEL_BACK_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j == 0 ? a[VW - 1] : b[j - 1];
  return r;
#endif
}

inline vf aheadLanes(vf a, vf b) {
#if defined(KERNEL_AHEAD)
  return (vf)KERNEL_AHEAD(a, b);
#elif defined(KERNEL_AHEAD_LANES)
  return __builtin_shufflevector(a, b, KERNEL_AHEAD_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j + 1 < VW ? a[j + 1] : b[0];
  return r;
#endif
}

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
void depthwisePlane(const float* in, int in_w, int in_h, int pad_left, int pad_top, float* out, int out_w, int out_h,
                    const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
  vf k[9];
  for (int i = 0; i < 9; i++) k[i] = splat(w9[i]);
  const vf vb = splat(bias);
  const bool vector_act = act.type <= 1 || act.type == 3;
  const bool staged = !stage.empty();
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  // Columns a chunk reads, from its first one on.
  const int span = S == 1 ? VW + 2 : 2 * VW + 2;
  // Input row iy, or null where it lies in the zero padding.
  auto inputRow = [&](int iy) { return iy >= 0 && iy < in_h ? in + static_cast<size_t>(iy) * in_w : nullptr; };
  // Activation and stage of the sums for outputs x0 .. x0 + VW - 1 of row o.
  auto emit = [&](vf s, float* o, int x0) {
    s = activateVector(act, s);
    if (staged) s = applyRow(ops, s);
    if (x0 + VW <= out_w) store(o + x0, s);
    else storeFirst(o + x0, s, out_w - x0);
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
      if (!vector_act)
        for (int j = 0; j < 2 * out_w; j++) o0[j] = activate(act, o0[j]);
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
    if (!vector_act)
      for (int j = 0; j < out_w; j++) o[j] = activate(act, o[j]);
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
inline vf flatTaps(const float* in, int ahead, int lo, int hi, FlatRow& row, vi keep_left, vi keep_right, vf k0,
                   vf k1, vf k2) {
  const vf after = kInside ? load(in + ahead) : loadCols(in + lo, ahead - lo, hi - lo);
  const vf t1 = row.at;
  const vf t0 = (vf)((vi)backLanes(row.before, t1) & keep_left);
  const vf t2 = (vf)((vi)aheadLanes(t1, after) & keep_right);
  row.before = t1;
  row.at = after;
  return k0 * t0 + k1 * t1 + k2 * t2;
}

// The activation and the stage over a plane of n sums, in place.
void finishPlane(float* out, int n, const Activation& act, const RowStage& stage, int channel) {
  const bool vector_act = act.type <= 1 || act.type == 3;
  if (!vector_act) {
    for (int j = 0; j < n; j++) out[j] = activate(act, out[j]);
    return;
  }
  const bool staged = !stage.empty();
  if (act.type == 0 && !staged) return;
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  int p = 0;
  for (; p + VW <= n; p += VW) {
    vf v = activateVector(act, load(out + p));
    if (staged) v = applyRow(ops, v);
    store(out + p, v);
  }
  if (p < n) {
    vf v = activateVector(act, loadCols(out, p, n));
    if (staged) v = applyRow(ops, v);
    storeFirst(out + p, v, n - p);
  }
}

// Stride 1 with one row and column of padding on every side (every such
// layer of these networks): the plane is walked as one flat run of w * h
// values, so tap (ky, kx) of output p is input p + (ky - 1) * w + kx - 1.
// Row by row, short rows left most lanes of a vector empty and made nearly
// every load a masked one; even on long rows this takes less time than
// output rows in pairs, because only the first and last vectors of a plane
// need masked loads.
// The rows above and below the plane are read from in when `above` and
// `below` say they exist (a band of a larger plane), and as zero otherwise;
// the left taps of column 0 and the right taps of column w - 1, which would
// wrap into the neighbouring row, are cleared by lane masks.
void depthwiseFlat(const float* in, int w, int h, int above, int below, float* out, const float* w9, float bias,
                   const Activation& act, const RowStage& stage, int channel) {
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
    if (p + VW <= n) store(out + p, s);
    else storeFirst(out + p, s, n - p);
  }
  for (; p + w + 2 * VW <= hi && p + VW <= n; p += VW) store(out + p, chunk(BoolConstant<true>(), p));
  for (; p < n; p += VW) {
    const vf s = chunk(BoolConstant<false>(), p);
    if (p + VW <= n) store(out + p, s);
    else storeFirst(out + p, s, n - p);
  }
  // Apart from the sums, which then keep every register they need; the
  // plane is still in L1.
  finishPlane(out, n, act, stage, channel);
}

#if defined(KERNEL_DEPTHWISE_ROWS)
// Row-walking depthwise kernels for one column of padding on the left: each
// input row is loaded once per chunk of outputs, and the taps one column to
// either side come from the neighbouring vectors by lane shifts. A kernel
// row that falls in the padding reads an existing row with zero weights
// instead, so that no row needs a branch of its own; the weights are
// multiplied by lane from three vectors.
struct Taps {
  vf a, b, c;  // weights 0..3, 4..7 and 8 (lane 0)
};

// acc + t * weight I, a multiply-add by lane where the variant has one.
template <int I>
inline vf tap(vf acc, vf t, const Taps& k) {
  const vf& v = I < 4 ? k.a : I < 8 ? k.b : k.c;
#if defined(KERNEL_FMA_LANE)
  return KERNEL_FMA_LANE(acc, t, v, I & 3);
#else
  return acc + t * splat(v[I & 3]);
#endif
}

// Kernel row R of a chunk from its three taps, one multiply-add after the
// other into the same sum.
template <int R>
inline vf rowSum(vf acc, vf t0, vf t1, vf t2, const Taps& k) {
  acc = tap<3 * R>(acc, t0, k);
  acc = tap<3 * R + 1>(acc, t1, k);
  return tap<3 * R + 2>(acc, t2, k);
}

// Input row I of a pair of output rows: kernel row I of the first and
// I - 1 of the second; then the row moves on by one vector.
template <int I>
inline void pairRow(vf& prev, vf& cur, vf next, const Taps& k0, const Taps& k1, vf& s0, vf& s1) {
  const vf t0 = backLanes(prev, cur), t1 = cur, t2 = aheadLanes(cur, next);
  if constexpr (I < 3) s0 = rowSum<I>(s0, t0, t1, t2, k0);
  if constexpr (I > 0) s1 = rowSum<I - 1>(s1, t0, t1, t2, k1);
  prev = cur;
  cur = next;
}

// Kernel row R of a stride-2 chunk from the even and odd columns.
template <int R>
inline vf strideRow(vf acc, vf& prev_odd, vf a, vf b, const Taps& k) {
  const vf even = evenLanes(a, b), odd = oddLanes(a, b);
  acc = rowSum<R>(acc, backLanes(prev_odd, odd), even, odd, k);
  prev_odd = odd;
  return acc;
}

inline Taps rowTaps(const float* w9, bool row0, bool row1, bool row2) {
  float k[12];
  for (int i = 0; i < 12; i++) k[i] = i < 9 && (i < 3 ? row0 : i < 6 ? row1 : row2) ? w9[i] : 0.f;
  return {load(k), load(k + 4), load(k + 8)};
}

// The clamped input row iy and whether it exists.
inline const float* clampedRow(const float* in, int in_w, int in_h, int iy, bool* exists) {
  *exists = iy >= 0 && iy < in_h;
  return in + static_cast<size_t>(iy < 0 ? 0 : iy >= in_h ? in_h - 1 : iy) * in_w;
}

// One pair of output rows (only the first when !two) from input rows r.
// kShared says that both output rows use k0, as they do away from the
// plane's top and bottom: the weights then fit in registers beside the
// rows.
template <bool kShared, typename Finish>
inline void rowPair1(const float* const* r, int in_w, float* o0, float* o1, bool two, int out_w, const Taps& k0,
                     const Taps& k1_own, vf vb, Finish finish) {
  const Taps& k1 = kShared ? k0 : k1_own;
  vf prev[4], cur[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    prev[i] = splat(0.f);
    cur[i] = loadCols(r[i], 0, in_w);
  }
  int x = 0;
  for (; x + VW <= out_w && x + 2 * VW <= in_w; x += VW) {
    vf next[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) next[i] = load(r[i] + x + VW);
    vf s0 = vb, s1 = vb;
    pairRow<0>(prev[0], cur[0], next[0], k0, k1, s0, s1);
    pairRow<1>(prev[1], cur[1], next[1], k0, k1, s0, s1);
    pairRow<2>(prev[2], cur[2], next[2], k0, k1, s0, s1);
    pairRow<3>(prev[3], cur[3], next[3], k0, k1, s0, s1);
    store(o0 + x, finish(s0));
    if (two) store(o1 + x, finish(s1));
  }
  for (; x < out_w; x += VW) {
    vf next[4];
    for (int i = 0; i < 4; i++) next[i] = loadCols(r[i], x + VW, in_w);
    vf s0 = vb, s1 = vb;
    pairRow<0>(prev[0], cur[0], next[0], k0, k1, s0, s1);
    pairRow<1>(prev[1], cur[1], next[1], k0, k1, s0, s1);
    pairRow<2>(prev[2], cur[2], next[2], k0, k1, s0, s1);
    pairRow<3>(prev[3], cur[3], next[3], k0, k1, s0, s1);
    const int n = out_w - x < VW ? out_w - x : VW;
    if (n == VW) store(o0 + x, finish(s0));
    else storeFirst(o0 + x, finish(s0), n);
    if (two) {
      if (n == VW) store(o1 + x, finish(s1));
      else storeFirst(o1 + x, finish(s1), n);
    }
  }
}

// The activation and stage of a depthwise output vector, chosen once per
// plane so that the row loops carry neither branches nor reloads of the
// parameters: kAct is 1 (ReLU), 3 (clip) or 0 (none in registers).
template <int kAct, bool kStaged>
struct DepthwiseFinish {
  vf lo, hi;
  RowOps ops;
  vf operator()(vf s) const {
    if constexpr (kAct == 1) s = vmax(s, splat(0.f));
    if constexpr (kAct == 3) s = vmin(vmax(s, lo), hi);
    if constexpr (kStaged) s = applyRow(ops, s);
    return s;
  }
};

// Calls body(finish) with the DepthwiseFinish for act and stage.
template <typename Body>
inline void withDepthwiseFinish(const Activation& act, const RowStage& stage, int channel, Body body) {
  const bool staged = !stage.empty();
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  const vf lo = splat(act.p0), hi = splat(act.p1);
  if (act.type == 1) {
    if (staged) body(DepthwiseFinish<1, true>{lo, hi, ops});
    else body(DepthwiseFinish<1, false>{lo, hi, ops});
  } else if (act.type == 3) {
    if (staged) body(DepthwiseFinish<3, true>{lo, hi, ops});
    else body(DepthwiseFinish<3, false>{lo, hi, ops});
  } else {
    if (staged) body(DepthwiseFinish<0, true>{lo, hi, ops});
    else body(DepthwiseFinish<0, false>{lo, hi, ops});
  }
}

// Stride 1: output rows in pairs, which share two of their four input rows.
template <typename Finish>
void depthwiseRows1With(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                        const float* w9, float bias, const Finish& finish) {
  const vf vb = splat(bias);
  const Taps all = rowTaps(w9, true, true, true);
  for (int y = 0; y < out_h; y += 2) {
    const bool two = y + 1 < out_h;
    const float* r[4];
    bool e[4];
    for (int i = 0; i < 4; i++) r[i] = clampedRow(in, in_w, in_h, y - pad_top + i, &e[i]);
    float* o0 = out + static_cast<size_t>(y) * out_w;
    float* o1 = two ? o0 + out_w : o0;
    if (e[0] && e[1] && e[2] && e[3]) {
      rowPair1<true>(r, in_w, o0, o1, two, out_w, all, all, vb, finish);
    } else {
      const Taps k0 = rowTaps(w9, e[0], e[1], e[2]);
      const Taps k1 = rowTaps(w9, e[1], e[2], e[3]);
      rowPair1<false>(r, in_w, o0, o1, two, out_w, k0, k1, vb, finish);
    }
  }
}

void depthwiseRows1(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                    const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
  withDepthwiseFinish(act, stage, channel, [&](const auto& finish) {
    depthwiseRows1With(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
  });
  const bool vector_act = act.type <= 1 || act.type == 3;
  if (!vector_act)
    for (size_t j = 0; j < static_cast<size_t>(out_w) * out_h; j++) out[j] = activate(act, out[j]);
}

// Stride 2: the even and odd columns of a row come from two vectors; the
// column before each even one is the odd one before it.
template <typename Finish>
void depthwiseRows2With(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                        const float* w9, float bias, const Finish& finish) {
  const vf vb = splat(bias);
  for (int y = 0; y < out_h; y++) {
    const float* r[3];
    bool e[3];
    for (int i = 0; i < 3; i++) r[i] = clampedRow(in, in_w, in_h, 2 * y - pad_top + i, &e[i]);
    const Taps k = rowTaps(w9, e[0], e[1], e[2]);
    float* o = out + static_cast<size_t>(y) * out_w;
    vf prev_odd[3] = {splat(0.f), splat(0.f), splat(0.f)};
    int x = 0;
    for (; x + VW <= out_w && 2 * x + 2 * VW <= in_w; x += VW) {
      vf s = vb;
      s = strideRow<0>(s, prev_odd[0], load(r[0] + 2 * x), load(r[0] + 2 * x + VW), k);
      s = strideRow<1>(s, prev_odd[1], load(r[1] + 2 * x), load(r[1] + 2 * x + VW), k);
      s = strideRow<2>(s, prev_odd[2], load(r[2] + 2 * x), load(r[2] + 2 * x + VW), k);
      s = finish(s);
      store(o + x, s);
    }
    for (; x < out_w; x += VW) {
      vf s = vb;
      s = strideRow<0>(s, prev_odd[0], loadCols(r[0], 2 * x, in_w), loadCols(r[0], 2 * x + VW, in_w), k);
      s = strideRow<1>(s, prev_odd[1], loadCols(r[1], 2 * x, in_w), loadCols(r[1], 2 * x + VW, in_w), k);
      s = strideRow<2>(s, prev_odd[2], loadCols(r[2], 2 * x, in_w), loadCols(r[2], 2 * x + VW, in_w), k);
      s = finish(s);
      const int n = out_w - x < VW ? out_w - x : VW;
      if (n == VW) store(o + x, s);
      else storeFirst(o + x, s, n);
    }
  }
}

void depthwiseRows2(const float* in, int in_w, int in_h, int pad_top, float* out, int out_w, int out_h,
                    const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
  withDepthwiseFinish(act, stage, channel, [&](const auto& finish) {
    depthwiseRows2With(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, finish);
  });
  const bool vector_act = act.type <= 1 || act.type == 3;
  if (!vector_act)
    for (size_t j = 0; j < static_cast<size_t>(out_w) * out_h; j++) out[j] = activate(act, out[j]);
}
#endif

void depthwise3x3(const float* in, int in_w, int in_h, int stride, int pad_left, int pad_top, float* out, int out_w,
                  int out_h, const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
#if defined(KERNEL_DEPTHWISE_ROWS)
  if (pad_left == 1 && in_h > 0 && in_w > 0) {
    if (stride == 1)
      depthwiseRows1(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
    else
      depthwiseRows2(in, in_w, in_h, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
    return;
  }
#endif
  // Input rows that exist above the first output row's centre and below the
  // last one's (the rest is padding).
  const int above = 1 - pad_top, below = in_h - above - out_h;
  if (stride == 1 && pad_left == 1 && out_w == in_w && out_h > 0 && (above == 0 || above == 1) &&
      (below == 0 || below == 1))
    depthwiseFlat(in + above * in_w, in_w, out_h, above, below, out, w9, bias, act, stage, channel);
  else if (stride == 1)
    depthwisePlane<1>(in, in_w, in_h, pad_left, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
  else
    depthwisePlane<2>(in, in_w, in_h, pad_left, pad_top, out, out_w, out_h, w9, bias, act, stage, channel);
}

// Lanes 0 .. VW/2 - 1 (low) or VW/2 .. VW - 1 (high) of a and b,
// interleaved: a0 b0 a1 b1 ...
inline vf zipLow(vf a, vf b) {
#if defined(KERNEL_ZIP_LOW_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ZIP_LOW_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j % 2 ? b[j / 2] : a[j / 2];
  return r;
#endif
}

inline vf zipHigh(vf a, vf b) {
#if defined(KERNEL_ZIP_HIGH_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ZIP_HIGH_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j % 2 ? b[VW / 2 + j / 2] : a[VW / 2 + j / 2];
  return r;
#endif
}

void deconv4x4s2Row(const float* r0, const float* r1, const float* w8, float bias, int n, const Activation& act,
                    float* full) {
  const vf a00 = splat(w8[0]), a01 = splat(w8[1]), a10 = splat(w8[2]), a11 = splat(w8[3]);
  const vf b00 = splat(w8[4]), b01 = splat(w8[5]), b10 = splat(w8[6]), b11 = splat(w8[7]);
  const vf vb = splat(bias);
  const bool vector_act = act.type <= 1 || act.type == 3;
  for (int x = 0; x < n; x += VW) {
    const vf c0 = load(r0 + x), l0 = load(r0 + x - 1), c1 = load(r1 + x), l1 = load(r1 + x - 1);
    vf even = vb + a00 * c0 + a01 * l0 + a10 * c1 + a11 * l1;
    vf odd = vb + b00 * c0 + b01 * l0 + b10 * c1 + b11 * l1;
    even = activateVector(act, even);
    odd = activateVector(act, odd);
    store(full + 2 * x, zipLow(even, odd));
    store(full + 2 * x + VW, zipHigh(even, odd));
  }
  if (!vector_act)
    for (int j = 0; j < 2 * n; j++) full[j] = activate(act, full[j]);
}

void maxPool2x2Row(const float* r0, const float* r1, int in_w, float* out, int n) {
  int x = 0;
  for (; x + VW <= n; x += VW) {
    const vf m0 = vmax(load(r0 + 2 * x), load(r1 + 2 * x));
    const vf m1 = vmax(load(r0 + 2 * x + VW), load(r1 + 2 * x + VW));
    store(out + x, vmax(evenLanes(m0, m1), oddLanes(m0, m1)));
  }
  if (x < n) {
    // Columns past the row read as zero; they only reach lanes past n.
    const vf m0 = vmax(loadCols(r0, 2 * x, in_w), loadCols(r1, 2 * x, in_w));
    const vf m1 = vmax(loadCols(r0, 2 * x + VW, in_w), loadCols(r1, 2 * x + VW, in_w));
    storeFirst(out + x, vmax(evenLanes(m0, m1), oddLanes(m0, m1)), n - x);
  }
}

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
  const auto add = [&](vf* a, const float* row, vf s) __attribute__((always_inline)) {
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

void scaleShift(float* data, size_t n, float scale, float shift) {
  for (size_t i = 0; i < n; i++) data[i] = __builtin_fmaf(data[i], scale, shift);
}

}  // namespace

#if defined(KERNEL_WINOGRAD)
constexpr bool kWinograd = true;
#else
constexpr bool kWinograd = false;
#endif

const Isa& table() {
  static const Isa isa = {KERNEL_NAME, MR, NR, NV > 1 ? VW : NR, packA, gemmPanel, gemmPanelRows, CMR, packAColumns, gemmColumns, gemvPacked, depthwise3x3, deconv4x4s2Row, maxPool2x2Row, dot, dot4, fcBlock, scaleShift, kWinograd};
  return isa;
}

}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn
