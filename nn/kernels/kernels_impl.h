// Body of one kernel variant. The including unit defines KERNEL_NS (its own
// namespace), KERNEL_VW (floats per vector), KERNEL_MR (rows per A panel) and
// KERNEL_NV (vectors per B panel). It may define KERNEL_SPLAT (broadcast),
// KERNEL_MAX / KERNEL_MIN (lane-wise maximum and minimum), KERNEL_FMADD
// (a * b + c rounded once; required where the target has fused multiply-add),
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
// Through the variant's own instructions where it names them: the
// comparison compiles to a compare and a select there.
inline vf vmax(vf a, vf b) {
#if defined(KERNEL_MAX)
  return (vf)KERNEL_MAX(a, b);
#else
  return a > b ? a : b;
#endif
}
inline vf vmin(vf a, vf b) {
#if defined(KERNEL_MIN)
  return (vf)KERNEL_MIN(a, b);
#else
  return a < b ? a : b;
#endif
}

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

// a * b + c, rounded once where the target fuses them. The row stage takes
// its multiply-adds through here: left to contraction, the same expression
// was fused in some of the kernels that inline it and not in others, so a
// layer's values changed with the path its columns took (a narrow last panel,
// a band of rows), and with it across thread counts.
inline vf fusedMulAdd(vf a, vf b, vf c) {
#if defined(KERNEL_FMADD)
  return (vf)KERNEL_FMADD(a, b, c);
#else
  return a * b + c;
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
  if (o.affine) v = fusedMulAdd(o.mul, v, o.add);
  if (o.rectify) v = fusedMulAdd(o.neg, vmin(v, splat(0.f)), vmax(v, splat(0.f)));
  if (o.relu) v = vmax(v, splat(0.f));
  return v;
}

// The operations of any stage as one straight sequence, an affine step and a
// rectifier, with the steps a stage lacks made neutral: mul 1 and add 0, and
// slope 0 for a ReLU or 1 for no rectifier (max(x, 0) + min(x, 0) is x).
// Tiles of accumulators take it so that no test sits between them.
inline RowOps uniformRowOps(const RowStage& st, int r) {
  RowOps o = rowOps(st, r);
  if (!o.rectify) o.neg = splat(o.relu ? 0.f : 1.f);
  return o;
}
inline vf applyUniformRow(const RowOps& o, vf v) {
  v = fusedMulAdd(o.mul, v, o.add);
  return fusedMulAdd(o.neg, vmin(v, splat(0.f)), vmax(v, splat(0.f)));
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

#if defined(KERNEL_LANE_FMA)
#include "kernels/gemm_tile_neon.h"
#endif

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
#if defined(KERNEL_GEMM_TILE_NEON)
  gemmTileNeon<kRowTable, kNV, kRows>(a, b, bk, row_offsets, k, bias, acc);
#else
#pragma GCC unroll 16
  for (int r = 0; r < kRows; r++) {
    const vf init = splat(bias[r]);
#pragma GCC unroll 4
    for (int v = 0; v < kNV; v++) acc[r][v] = init;
  }
  const float* bp = b;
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
    if constexpr (kStaged) s = applyUniformRow(o, s);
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
    const RowOps o = Finish::kStagedTag ? uniformRowOps(g.stage, row0 + r) : RowOps();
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
        const RowOps o = Finish::kStagedTag ? uniformRowOps(g.stage, row0 + r) : RowOps();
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
    // Lanes past m are padding; they are never stored. Every stage runs as
    // an affine step and a rectifier, the missing steps set to change no
    // value (mul 1 and add 0; slope 1 without a rectifier, 0 for a ReLU),
    // so that no branch lies between the accumulators.
    const bool staged = !g.stage.empty();
    vf mul[2] = {}, add[2] = {}, neg[2] = {};
    if (staged) {
      const RowStage& st = g.stage;
      for (int v = 0; v < 2; v++) {
        mul[v] = st.mul ? loadCols(st.mul + row0, v * VW, rows) : splat(1.f);
        add[v] = st.mul && st.add ? loadCols(st.add + row0, v * VW, rows) : splat(0.f);
        neg[v] = st.neg ? loadCols(st.neg + row0, v * VW, rows) : splat(st.relu ? 0.f : 1.f);
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < kNB; j++)
      for (int v = 0; v < 2; v++) {
        vf x = activateVector(g.act, acc[j][v]);
        if (staged) {
          x = fusedMulAdd(mul[v], x, add[v]);
          x = fusedMulAdd(neg[v], vmin(x, splat(0.f)), vmax(x, splat(0.f)));
        }
        acc[j][v] = x;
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

#include "kernels/depthwise_impl.h"
#include "kernels/conv3x3s2_impl.h"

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

// Stores the first `count` (at most 2 VW) floats of zip(a, b).
inline void storeZipped(float* out, vf a, vf b, int count) {
  if (count >= 2 * VW) {
    store(out, zipLow(a, b));
    store(out + VW, zipHigh(a, b));
  } else if (count < VW) {
    storeFirst(out, zipLow(a, b), count);
  } else {
    store(out, zipLow(a, b));
    if (count > VW) storeFirst(out + VW, zipHigh(a, b), count - VW);
  }
}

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

// act for the types applied in vectors: 1 ReLU, 3 clip to [lo, hi]; the
// others pass through here.
template <int kAct>
inline vf deconvActivate(vf v, vf lo, vf hi) {
  if (kAct == 1) return vmax(v, splat(0.f));
  if (kAct == 3) return vmin(vmax(v, lo), hi);
  return v;
}

// Output pairs (out[r][2m], out[r][2m + 1]) from the columns X - 1, X, X + 1
// (v[0], v[1], v[2]) of the input rows Y (v0) and Y - 1 (v1), X = x0 + m:
// phase A reads columns X and X - 1 with weights w[r][0]; B reads the same
// columns, or one column further right when the rows start on an odd full
// column (B is then the even phase of the next column), with w[r][1]. The
// first `rest` floats of each pair run are stored.
template <int kRows, bool kOddFirst, int kAct>
__attribute__((always_inline)) inline void deconvColumns(const vf (*w)[2][4], vf vb, vf lo, vf hi, const vf* v0,
                                                         const vf* v1, float* const* out, int m, int rest) {
#pragma GCC unroll 2
  for (int r = 0; r < kRows; r++) {
    const vf* wa = w[r][0];
    const vf* wb = w[r][1];
    const vf a = deconvActivate<kAct>(vb + wa[0] * v0[1] + wa[1] * v0[0] + wa[2] * v1[1] + wa[3] * v1[0], lo, hi);
    const vf b = kOddFirst
                     ? deconvActivate<kAct>(vb + wb[0] * v0[2] + wb[1] * v0[1] + wb[2] * v1[2] + wb[3] * v1[1], lo, hi)
                     : deconvActivate<kAct>(vb + wb[0] * v0[1] + wb[1] * v0[0] + wb[2] * v1[1] + wb[3] * v1[0], lo, hi);
    storeZipped(out[r] + 2 * m, a, b, rest);
  }
}

// kRows output rows of one pass over the input rows Y (r0, w0 columns) and
// Y - 1 (r1, w1 columns); a row of width 0 reads as zeros, and so do
// columns outside a row. Vectors that would read outside either row take
// the edge loads, the others whole vectors.
template <int kRows, bool kOddFirst, int kAct>
void deconvPass(const float* r0, int w0, const float* r1, int w1, int x0, const vf (*w)[2][4], vf vb, vf lo, vf hi,
                int count, float* const* out) {
  constexpr int kRead = kOddFirst ? 3 : 2;  // columns X - 1 .. X - 2 + kRead
  const int inner = w0 < w1 ? w0 : w1;
  const auto edge = [&](int m) {
    vf v0[3], v1[3];
    for (int i = 0; i < kRead; i++) {
      v0[i] = deconvEdgeLoad(r0, x0 + m - 1 + i, w0);
      v1[i] = deconvEdgeLoad(r1, x0 + m - 1 + i, w1);
    }
    if (!kOddFirst) v0[2] = v1[2] = splat(0.f);
    deconvColumns<kRows, kOddFirst, kAct>(w, vb, lo, hi, v0, v1, out, m, count - 2 * m);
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
    deconvColumns<kRows, kOddFirst, kAct>(w, vb, lo, hi, v0, v1, out, m, 2 * VW);
  }
  for (; 2 * m < count; m += VW) edge(m);
}

template <bool kOddFirst, int kAct>
void deconvPlane(const float* in, int in_w, int in_h, const float* k, vf vb, vf lo, vf hi, int pad_left, int pad_top,
                 float* out, int out_w, int out_h) {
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
      deconvPass<2, kOddFirst, kAct>(r0, w0, r1, w1, x0, w, vb, lo, hi, out_w, rows);
      y += 2;
    } else {
      deconvPass<1, kOddFirst, kAct>(r0, w0, r1, w1, x0, w + py, vb, lo, hi, out_w, rows);
      y += 1;
    }
  }
}

template <int kAct>
void deconvPlaneAct(const float* in, int in_w, int in_h, const float* w16, float bias, int pad_left, int pad_top,
                    float* out, int out_w, int out_h, const Activation& act) {
  const vf vb = splat(bias), lo = splat(act.p0), hi = splat(act.p1);
  if (pad_left % 2 == 0)
    deconvPlane<false, kAct>(in, in_w, in_h, w16, vb, lo, hi, pad_left, pad_top, out, out_w, out_h);
  else
    deconvPlane<true, kAct>(in, in_w, in_h, w16, vb, lo, hi, pad_left, pad_top, out, out_w, out_h);
}

void deconv4x4s2(const float* in, int in_w, int in_h, const float* w16, float bias, int pad_left, int pad_top,
                 float* out, int out_w, int out_h, const Activation& act) {
  if (act.type == 1) {
    deconvPlaneAct<1>(in, in_w, in_h, w16, bias, pad_left, pad_top, out, out_w, out_h, act);
  } else if (act.type == 3) {
    deconvPlaneAct<3>(in, in_w, in_h, w16, bias, pad_left, pad_top, out, out_w, out_h, act);
  } else {
    deconvPlaneAct<0>(in, in_w, in_h, w16, bias, pad_left, pad_top, out, out_w, out_h, act);
    if (act.type != 0)
      for (size_t j = 0; j < static_cast<size_t>(out_w) * out_h; j++) out[j] = activate(act, out[j]);
  }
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
#if defined(KERNEL_CONV3X3S2_NEON)
constexpr bool kConv3x3s2Pays = true;
#else
constexpr bool kConv3x3s2Pays = false;
#endif

const Isa& table() {
  static const Isa isa = {KERNEL_NAME, MR, NR, NV > 1 ? VW : NR, packA, gemmPanel, gemmPanelRows, CMR, packAColumns, gemmColumns, gemvPacked, depthwise3x3, deconv4x4s2, maxPool2x2Row, dot, dot4, fcBlock, scaleShift, conv3x3s2Block, packConv3x3s2, conv3x3s2, kConv3x3s2Pays, kWinograd};
  return isa;
}

}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn
