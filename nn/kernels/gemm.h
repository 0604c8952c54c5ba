// The GEMM family: A's packing, B's column panels (gemm_panel and
// gemm_panel_rows), the row-vector form for few positions (gemm_columns) and
// the single column (gemv_packed); see kernels.h for the layouts.

#ifndef PELLUCOR_NN_KERNELS_GEMM_H_
#define PELLUCOR_NN_KERNELS_GEMM_H_

#include "kernels/arm/gemm_tile.h"
#include "kernels/epilogue.h"
#include "kernels/panel_shape.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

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
                                                    size_t bk, const size_t* row_offsets,
                                                    vf (&acc)[kRows][kNV]) {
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

// in fewer vectors, which would otherwise spend its multiply-adds on padding.
// Rows a last row panel of at most half a panel computes, where the A
// panel's column is whole vectors either way (0: none).
constexpr int kHalfRows = MR % (2 * VW) == 0 ? MR / 2 : 0;

// A tile that is not whole: rows [row0, row0 + rows) of the row panel at a,
// n_valid columns; kRows >= rows of them are computed.
template <bool kRowTable, int kNV, int kRows, typename Finish>
__attribute__((always_inline)) inline void partTile(const GemmArgs& g, const float* a, const float* b,
                                                    size_t bk, const size_t* row_offsets, int row0, int rows,
                                                    float* c, int n_valid, const Finish& finish) {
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
      if ((v + 1) * VW <= n_valid)
        store(c + v * VW, finish(o, acc[r][v]));
      else if (v * VW < n_valid)
        storeFirst(c + v * VW, finish(o, acc[r][v]), n_valid - v * VW);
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
  const bool vector_act = activatesInRegisters(g.act);
  for (int mp = mp0; mp < mp1; mp++) {
    const float* a = a_packed + static_cast<size_t>(mp) * k * MR;
    const int row0 = mp * MR;
    const int rows = m - row0 < MR ? m - row0 : MR;
    float* const c0 = c_base + static_cast<size_t>(row0) * ldc;
#if defined(KERNEL_GEMM_TILE_NEON)
    constexpr bool kWholeTileNeon =
        kNV == 3 && !Finish::kStagedTag && (Finish::kActTag == 0 || Finish::kActTag == 1);
    if constexpr (kWholeTileNeon) {
      if (rows == MR && n_valid == kNV * VW) {
        gemmWholeTileNeon<kRowTable, Finish::kActTag == 1>(a, b, bk, row_offsets, k,
                                                           bias_base ? bias_base + row0 : kZeroRows, c0, ldc);
        if (!vector_act)
          for (int r = 0; r < rows; r++) activateStored(g.act, c0 + static_cast<size_t>(r) * ldc, n_valid);
        continue;
      }
    }
#endif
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
      partTile<kRowTable, kNV, (kHalfRows > 0 ? kHalfRows : MR)>(g, a, b, bk, row_offsets, row0, rows, c0,
                                                                 n_valid, finish);
    } else {
      partTile<kRowTable, kNV, MR>(g, a, b, bk, row_offsets, row0, rows, c0, n_valid, finish);
    }
    if (!vector_act)
      for (int r = 0; r < rows; r++) activateStored(g.act, c0 + static_cast<size_t>(r) * ldc, n_valid);
  }
}

// Columns [n0, n0 + n_valid) as consecutive panels of NR, the last one
// narrower when n_valid is not a multiple; each panel computes every row
// panel before the next starts, so that its B stays in cache.
template <bool kRowTable, typename Finish>
void gemmPanelsWith(const GemmArgs& g, const float* b, size_t bk, const size_t* row_offsets, int n0,
                    int n_valid, int mp0, int mp1, const Finish& finish) {
  int n = 0;
  for (; n + NR <= n_valid; n += NR) {
    panelTiles<kRowTable, NV>(g, b + n, bk, row_offsets, n0 + n, NR, mp0, mp1, finish);
  }
  // A last panel of fewer columns computes only the vectors they need.
  const int rest = n_valid - n;
  if (rest == 0) return;
  if (NV > 1 && rest <= VW)
    panelTiles<kRowTable, 1>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
  else if (NV > 2 && rest <= 2 * VW)
    panelTiles<kRowTable, (NV > 2 ? 2 : NV)>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
  else
    panelTiles<kRowTable, NV>(g, b + n, bk, row_offsets, n0 + n, rest, mp0, mp1, finish);
}

template <bool kRowTable>
void gemmPanels(const GemmArgs& g, const float* b, size_t bk, const size_t* row_offsets, int n0, int n_valid,
                int mp0, int mp1) {
  withEpilogue(
      g.act, !g.stage.empty(), [&](const auto& epilogue) __attribute__((always_inline)) {
        gemmPanelsWith<kRowTable>(g, b, bk, row_offsets, n0, n_valid, mp0, mp1, epilogue);
      });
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
  const bool vector_act = activatesInRegisters(g.act);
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

void gemmColumns(const GemmArgs& g, const float* b, const size_t* row_offsets, const int* cols, int j0,
                 int j1, int mp0, int mp1) {
  constexpr int NB = 8;
  for (int mp = mp0; mp < mp1; mp++) {
    const float* a = g.a_packed + static_cast<size_t>(mp) * g.k * CMR;
    const int row0 = mp * CMR;
    const int rows = g.m - row0 < CMR ? g.m - row0 : CMR;
    int j = j0;
    for (; j + NB <= j1; j += NB) columnsTile<NB>(g, a, row0, rows, b, row_offsets, cols, j);
    switch (j1 - j) {
      case 7:
        columnsTile<7>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 6:
        columnsTile<6>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 5:
        columnsTile<5>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 4:
        columnsTile<4>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 3:
        columnsTile<3>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 2:
        columnsTile<2>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      case 1:
        columnsTile<1>(g, a, row0, rows, b, row_offsets, cols, j);
        break;
      default:
        break;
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
          for (int i = 0; i < MR / VW; i++)
            sums[i] += load(a + static_cast<size_t>(kk + j) * MR + i * VW) * xs[j];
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

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_GEMM_H_
