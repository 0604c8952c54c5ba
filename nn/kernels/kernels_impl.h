// Body of one kernel variant. The including unit defines KERNEL_NS (its own
// namespace), KERNEL_VW (floats per vector), KERNEL_MR (rows per A panel) and
// KERNEL_NV (vectors per B panel). Everything here has internal linkage or
// lives in KERNEL_NS, and nothing from the C++ library is used, so units
// compiled with different instruction sets never share a definition.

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
// Lane by lane, so that the compiler emits a plain broadcast ({} + x would
// need a real addition to turn -0 into +0).
inline vf splat(float x) {
  vf v;
  for (int i = 0; i < VW; i++) v[i] = x;
  return v;
}
inline vf vmax(vf a, vf b) { return a > b ? a : b; }
inline vf vmin(vf a, vf b) { return a < b ? a : b; }

inline vf activateVector(const Activation& act, vf v) {
  if (act.type == 1) return vmax(v, splat(0.f));
  if (act.type == 3) return vmin(vmax(v, splat(act.p0)), splat(act.p1));
  return v;
}

// One row of a RowStage; the same operations, in the same order, as the
// separate BatchNorm/Scale and PReLU/ReLU layers.
struct RowOps {
  bool affine = false, rectify = false, relu = false;
  vf mul, add, neg;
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

void packA(const float* a, int m, int k, float* out) {
  int panels = (m + MR - 1) / MR;
  for (int p = 0; p < panels; p++) {
    float* dst = out + static_cast<size_t>(p) * k * MR;
    for (int kk = 0; kk < k; kk++) {
      for (int r = 0; r < MR; r++) {
        int row = p * MR + r;
        dst[static_cast<size_t>(kk) * MR + r] = row < m ? a[static_cast<size_t>(row) * k + kk] : 0.f;
      }
    }
  }
}

template <bool kRowTable>
inline void gemmPanelImpl(const GemmArgs& g, const float* b, size_t bk, const size_t* row_offsets, int n0,
                          int n_valid, int mp0, int mp1) {
  const bool vector_act = g.act.type <= 1 || g.act.type == 3;
  for (int mp = mp0; mp < mp1; mp++) {
    const float* a = g.a_packed + static_cast<size_t>(mp) * g.k * MR;
    const int row0 = mp * MR;
    const int rows = g.m - row0 < MR ? g.m - row0 : MR;
    vf acc[MR][NV];
#pragma GCC unroll 16
    for (int r = 0; r < MR; r++) {
      float init = (g.bias && r < rows) ? g.bias[row0 + r] : 0.f;
#pragma GCC unroll 4
      for (int v = 0; v < NV; v++) acc[r][v] = splat(init);
    }
    const float* bp = b;
    for (int kk = 0; kk < g.k; kk++) {
      vf bv[NV];
      const float* row = kRowTable ? b + row_offsets[kk] : bp;
#pragma GCC unroll 4
      for (int v = 0; v < NV; v++) bv[v] = load(row + v * VW);
#pragma GCC unroll 16
      for (int r = 0; r < MR; r++) {
        vf av = splat(a[r]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) acc[r][v] += av * bv[v];
      }
      a += MR;
      bp += bk;
    }
    if (vector_act) {
#pragma GCC unroll 16
      for (int r = 0; r < MR; r++) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) acc[r][v] = activateVector(g.act, acc[r][v]);
      }
      if (!g.stage.empty()) {
#pragma GCC unroll 16
        for (int r = 0; r < MR; r++) {
          // Rows past m are padding; they are never stored.
          const RowOps o = rowOps(g.stage, r < rows ? row0 + r : row0);
#pragma GCC unroll 4
          for (int v = 0; v < NV; v++) acc[r][v] = applyRow(o, acc[r][v]);
        }
      }
    }
    if (rows == MR && n_valid == NR) {
      // Full tile: constant indices keep the accumulators in registers.
#pragma GCC unroll 16
      for (int r = 0; r < MR; r++) {
        float* c = g.c + static_cast<size_t>(row0 + r) * g.ldc + n0;
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) store(c + v * VW, acc[r][v]);
      }
      if (!vector_act)
        for (int r = 0; r < MR; r++) {
          float* c = g.c + static_cast<size_t>(row0 + r) * g.ldc + n0;
          for (int j = 0; j < NR; j++) c[j] = activate(g.act, c[j]);
        }
      continue;
    }
    for (int r = 0; r < rows; r++) {
      float* c = g.c + static_cast<size_t>(row0 + r) * g.ldc + n0;
      if (n_valid == NR) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) store(c + v * VW, acc[r][v]);
      } else {
        float tmp[NR];
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) store(tmp + v * VW, acc[r][v]);
        for (int j = 0; j < n_valid; j++) c[j] = tmp[j];
      }
      if (!vector_act)
        for (int j = 0; j < n_valid; j++) c[j] = activate(g.act, c[j]);
    }
  }
}

void gemmPanel(const GemmArgs& g, const float* b, size_t bk, int n0, int n_valid, int mp0, int mp1) {
  gemmPanelImpl<false>(g, b, bk, nullptr, n0, n_valid, mp0, mp1);
}

void gemmPanelRows(const GemmArgs& g, const float* b, const size_t* row_offsets, int n0, int n_valid, int mp0,
                   int mp1) {
  gemmPanelImpl<true>(g, b, 0, row_offsets, n0, n_valid, mp0, mp1);
}

void gemvPacked(const GemmArgs& g, const float* x) {
  const int panels = (g.m + MR - 1) / MR;
  for (int p = 0; p < panels; p++) {
    const float* a = g.a_packed + static_cast<size_t>(p) * g.k * MR;
    float acc[MR];
    for (int r = 0; r < MR; r++) acc[r] = 0.f;
    for (int kk = 0; kk < g.k; kk++) {
      const float xv = x[kk];
#pragma GCC unroll 16
      for (int r = 0; r < MR; r++) acc[r] += a[static_cast<size_t>(kk) * MR + r] * xv;
    }
    for (int r = 0; r < MR && p * MR + r < g.m; r++) {
      const int row = p * MR + r;
      g.c[static_cast<size_t>(row) * g.ldc] = activate(g.act, acc[r] + (g.bias ? g.bias[row] : 0.f));
    }
  }
}

void depthwise3x3(const float* in, size_t phase_plane, int in_w, int stride, float* out, int out_w, int out_h,
                  const float* w9, float bias, const Activation& act, const RowStage& stage, int channel) {
  // Tap (ky, kx) reads phase (ky % s, kx % s) at offset (ky / s, kx / s).
  const float* tap[9];
  for (int ky = 0; ky < 3; ky++)
    for (int kx = 0; kx < 3; kx++) {
      const size_t phase = stride == 1 ? 0 : static_cast<size_t>(ky % 2) * 2 + static_cast<size_t>(kx % 2);
      const int dy = stride == 1 ? ky : ky / 2, dx = stride == 1 ? kx : kx / 2;
      tap[ky * 3 + kx] = in + phase_plane * phase + static_cast<size_t>(dy) * in_w + dx;
    }
  const float k0 = w9[0], k1 = w9[1], k2 = w9[2], k3 = w9[3], k4 = w9[4], k5 = w9[5], k6 = w9[6], k7 = w9[7],
              k8 = w9[8];
  const vf vk0 = splat(k0), vk1 = splat(k1), vk2 = splat(k2), vk3 = splat(k3), vk4 = splat(k4), vk5 = splat(k5),
           vk6 = splat(k6), vk7 = splat(k7), vk8 = splat(k8), vb = splat(bias);
  const bool vector_act = act.type <= 1 || act.type == 3;
  const bool staged = !stage.empty();
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  for (int y = 0; y < out_h; y++) {
    const size_t r = static_cast<size_t>(y) * in_w;
    const float *t0 = tap[0] + r, *t1 = tap[1] + r, *t2 = tap[2] + r, *t3 = tap[3] + r, *t4 = tap[4] + r,
                *t5 = tap[5] + r, *t6 = tap[6] + r, *t7 = tap[7] + r, *t8 = tap[8] + r;
    float* o = out + static_cast<size_t>(y) * out_w;
    int x = 0;
    for (; x + VW <= out_w; x += VW) {
      vf s = vb;
      s += vk0 * load(t0 + x) + vk1 * load(t1 + x) + vk2 * load(t2 + x);
      s += vk3 * load(t3 + x) + vk4 * load(t4 + x) + vk5 * load(t5 + x);
      s += vk6 * load(t6 + x) + vk7 * load(t7 + x) + vk8 * load(t8 + x);
      s = activateVector(act, s);
      store(o + x, staged ? applyRow(ops, s) : s);
    }
    if (x < out_w) {
      // Partial last vector: the input carries slack, only the store is cut.
      vf s = vb;
      s += vk0 * load(t0 + x) + vk1 * load(t1 + x) + vk2 * load(t2 + x);
      s += vk3 * load(t3 + x) + vk4 * load(t4 + x) + vk5 * load(t5 + x);
      s += vk6 * load(t6 + x) + vk7 * load(t7 + x) + vk8 * load(t8 + x);
      float tmp[VW];
      s = activateVector(act, s);
      store(tmp, staged ? applyRow(ops, s) : s);
      for (int j = 0; x + j < out_w; j++) o[x + j] = tmp[j];
    }
    if (!vector_act)
      for (int j = 0; j < out_w; j++) o[j] = activate(act, o[j]);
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

void scaleShift(float* data, size_t n, float scale, float shift) {
  for (size_t i = 0; i < n; i++) data[i] = __builtin_fmaf(data[i], scale, shift);
}

}  // namespace

const Isa& table() {
  static const Isa isa = {KERNEL_NAME, MR, NR, packA, gemmPanel, gemmPanelRows, gemvPacked, depthwise3x3, dot, scaleShift};
  return isa;
}

}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn
