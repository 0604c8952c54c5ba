#include "layers/support/winograd.h"

#include <algorithm>
#include <cstring>

#include "buffer_pool.h"
#include "layers/support/panel_cost.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "thread_team.h"

namespace ncnn {

namespace {

using vec::v4;

// Rows a, b, c, d into columns: r[j] = {a[j], b[j], c[j], d[j]}.
inline void transpose4(v4 a, v4 b, v4 c, v4 d, v4* r) {
  const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5), t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// F(4x4, 3x3) on the points 0, 1, -1, 2, -2 and infinity: output
// A^T [(G g G^T) .* (B^T d B)] A.
const double kG[6][3] = {{1.0 / 4, 0, 0},
                         {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                         {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                         {1.0 / 24, 1.0 / 12, 1.0 / 6},
                         {1.0 / 24, -1.0 / 12, 1.0 / 6},
                         {0, 0, 1}};

// B^T d for six values (floats or vectors of them). Every product is by a
// power of two and so exact: however the compiler contracts these, each
// output is rounded once after its single sum.
template <typename T>
inline void inputTransform(const T* d, T* o) {
  const T a = d[4] - d[2], b = d[3] - d[1];
  const T b2 = b + b;
  o[0] = a + 4.f * (d[0] - d[2]);
  o[1] = (d[3] + d[4]) - 4.f * (d[1] + d[2]);
  o[2] = (d[4] - d[3]) + 4.f * (d[1] - d[2]);
  o[3] = a + b2;
  o[4] = a - b2;
  o[5] = (d[5] - d[3]) + 4.f * (d[1] - d[3]);
}

#if defined(__aarch64__)
// The same on vectors in sixteen instructions. The vector multiply-add
// overwrites its addend, and for these few values GCC's register choice
// copies addends it could have consumed, on the transforms' busiest loops;
// spelled out, each addend is a fresh value and a, the one three outputs
// share, is the last one's.
template <>
inline void inputTransform(const v4* d, v4* o) {
  const v4 four = vec::splat(4.f);
  v4 o0, o1, o2, o3, o4, o5, b, t;
  __asm__(
      "fsub %[o0].4s, %[d4].4s, %[d2].4s\n\t"
      "fsub %[b].4s, %[d3].4s, %[d1].4s\n\t"
      "fadd %[o1].4s, %[d3].4s, %[d4].4s\n\t"
      "fadd %[t].4s, %[d1].4s, %[d2].4s\n\t"
      "fmls %[o1].4s, %[t].4s, %[k].s[0]\n\t"
      "fsub %[o2].4s, %[d4].4s, %[d3].4s\n\t"
      "fsub %[t].4s, %[d1].4s, %[d2].4s\n\t"
      "fmla %[o2].4s, %[t].4s, %[k].s[0]\n\t"
      "fsub %[o5].4s, %[d5].4s, %[d3].4s\n\t"
      "fsub %[t].4s, %[d1].4s, %[d3].4s\n\t"
      "fmla %[o5].4s, %[t].4s, %[k].s[0]\n\t"
      "fadd %[b].4s, %[b].4s, %[b].4s\n\t"
      "fadd %[o3].4s, %[o0].4s, %[b].4s\n\t"
      "fsub %[o4].4s, %[o0].4s, %[b].4s\n\t"
      "fsub %[t].4s, %[d0].4s, %[d2].4s\n\t"
      "fmla %[o0].4s, %[t].4s, %[k].s[0]\n\t"
      : [o0] "=&w"(o0), [o1] "=&w"(o1), [o2] "=&w"(o2), [o3] "=&w"(o3), [o4] "=&w"(o4), [o5] "=&w"(o5),
        [b] "=&w"(b), [t] "=&w"(t)
      : [d0] "w"(d[0]), [d1] "w"(d[1]), [d2] "w"(d[2]), [d3] "w"(d[3]), [d4] "w"(d[4]), [d5] "w"(d[5]),
        [k] "w"(four));
  const v4 sums[6] = {o0, o1, o2, o3, o4, o5};
  for (int j = 0; j < 6; j++) o[j] = sums[j];
}
#endif

// A^T m: six values into four.
//
// Through the sums and differences of the pairs m1, m2 and m3, m4: both
// passes of the output transform take these steps, the second one output
// row at a time.
struct OutputPairs {
  v4 a1, a2, a3, a4;

  OutputPairs(v4 m1, v4 m2, v4 m3, v4 m4) : a1(m1 + m2), a2(m1 - m2), a3(m3 + m4), a4(m3 - m4) {}
  v4 row0(v4 m0) const { return m0 + a1 + a3; }
  v4 row1() const { return a2 + 2.f * a4; }
  v4 row2() const { return a1 + 4.f * a3; }
  v4 row3(v4 m5) const { return a2 + 8.f * a4 + m5; }
};

inline void outputTransform(const v4* m, v4* o) {
  const OutputPairs p(m[1], m[2], m[3], m[4]);
  o[0] = p.row0(m[0]);
  o[1] = p.row1();
  o[2] = p.row2();
  o[3] = p.row3(m[5]);
}

// The product whose row and column of A are all ones: a bias added there
// adds to all sixteen outputs of a tile, for nothing.
constexpr int kBiasPosition = 7;

// Tiles go through the transforms four at a time, one per vector lane, in
// the order of their output positions (tile rows one after the other). A
// block of tiles shares V and M; kLd, the columns each block's rows of V
// and M hold, is a compile-time constant so that the 36 rows a tile group
// touches lie at fixed offsets from one address.
struct Plan {
  const float* in;
  size_t in_cstep;
  int in_w, in_h, pad_left, pad_top;
  float pad_value;
  float* out;
  size_t out_cstep;
  int out_w, out_h;
  int tiles_x, tiles;
  int inputs, outputs;
  const float* bias;
  kernels::Activation act;
  kernels::RowStage stage;
};

// The vertical pass of one tile row of one channel: row r of t (row stride
// tw) holds (B^T d)[r] for the six input rows of tile row ty, at window
// column pad_left + x for input column x. Only the input's columns are
// written: the window columns outside it hold what padding columns
// transform to, which is the same for every tile row (padPassColumns).
void verticalPass(const Plan& pl, const float* plane, const float* pad_row, int ty, float* t, int tw) {
  const float* src[6];
  for (int k = 0; k < 6; k++) {
    const int y = ty * 4 - pl.pad_top + k;
    src[k] = y >= 0 && y < pl.in_h ? plane + static_cast<size_t>(y) * pl.in_w : pad_row;
  }
  const int w = pl.in_w;
  float* const tl = t + pl.pad_left;
  const auto column4 = [&](int x) {
    v4 d[6], o[6];
    for (int k = 0; k < 6; k++) d[k] = vec::load(src[k] + x);
    inputTransform(d, o);
    for (int r = 0; r < 6; r++) vec::store(tl + r * tw + x, o[r]);
  };
  int x = 0;
#pragma GCC unroll 2
  for (; x + 4 <= w; x += 4) column4(x);
  if (x < w) {
    if (w >= 4) {
      column4(w - 4);  // overlaps the last whole vector, with the same values
    } else {
      for (; x < w; x++) {
        float d[6], o[6];
        for (int k = 0; k < 6; k++) d[k] = src[k][x];
        inputTransform(d, o);
        for (int r = 0; r < 6; r++) tl[r * tw + x] = o[r];
      }
    }
  }
}

// The window columns of one tile row's pass rows (at t, row stride tw)
// that lie outside the input, up to 4 * tiles_x + 8: pad_t[r] in row r.
void padPassColumns(const Plan& pl, const v4* pad_t, float* t, int tw) {
  const int left = pl.pad_left, right = left + pl.in_w, end = 4 * pl.tiles_x + 8;
  for (int r = 0; r < 6; r++) {
    float* row = t + static_cast<size_t>(r) * tw;
    for (int x = 0; x < left; x++) row[x] = pad_t[r][0];
    for (int x = right; x < end; x++) row[x] = pad_t[r][0];
  }
}

// The horizontal pass of four tiles: d[j] lane l holds column j of row r
// of lane l's tile; the six transformed values go to row r * 6 + j of V.
template <int kLd>
inline void horizontal(v4* d, float* v, int r) {
  v4 o[6];
  inputTransform(d, o);
  for (int j = 0; j < 6; j++) vec::store(v + (r * 6 + j) * kLd, o[j]);
}

// Columns 0-3 of four tiles side by side in a pass row: d[j] lane l is
// row[4 * l + j]. One de-interleaving load on AArch64.
inline void loadTileColumns(const float* row, v4* d) {
#if defined(__aarch64__)
  const float32x4x4_t q = vld4q_f32(row);
  for (int j = 0; j < 4; j++) d[j] = q.val[j];
#else
  transpose4(vec::load(row), vec::load(row + 4), vec::load(row + 8), vec::load(row + 12), d);
#endif
}

// Columns 0-5 of four tiles anywhere, lane l from row[l].
inline void gatherTileColumns(const float* const* row, v4* d) {
#if defined(__aarch64__)
  // Lane loads into a whole register group: GCC's intrinsics for them go
  // through the stack, and the group's registers must be consecutive.
  register v4 c0 __asm__("v16"), c1 __asm__("v17"), c2 __asm__("v18"), c3 __asm__("v19");
  register v4 c4 __asm__("v20"), c5 __asm__("v21");
  typedef const float Columns[6];
  const Columns& r0 = *reinterpret_cast<const Columns*>(row[0]);
  const Columns& r1 = *reinterpret_cast<const Columns*>(row[1]);
  const Columns& r2 = *reinterpret_cast<const Columns*>(row[2]);
  const Columns& r3 = *reinterpret_cast<const Columns*>(row[3]);
  const float *p0 = row[0], *p1 = row[1], *p2 = row[2], *p3 = row[3];
  __asm__(
      "ld4 {v16.s, v17.s, v18.s, v19.s}[0], [%[p0]], #16\n\t"
      "ld4 {v16.s, v17.s, v18.s, v19.s}[1], [%[p1]], #16\n\t"
      "ld4 {v16.s, v17.s, v18.s, v19.s}[2], [%[p2]], #16\n\t"
      "ld4 {v16.s, v17.s, v18.s, v19.s}[3], [%[p3]], #16\n\t"
      "ld2 {v20.s, v21.s}[0], [%[p0]]\n\t"
      "ld2 {v20.s, v21.s}[1], [%[p1]]\n\t"
      "ld2 {v20.s, v21.s}[2], [%[p2]]\n\t"
      "ld2 {v20.s, v21.s}[3], [%[p3]]\n\t"
      : "=&w"(c0), "=&w"(c1), "=&w"(c2), "=&w"(c3), "=&w"(c4),
        "=&w"(c5), [p0] "+r"(p0), [p1] "+r"(p1), [p2] "+r"(p2), [p3] "+r"(p3)
      : "m"(r0), "m"(r1), "m"(r2), "m"(r3));
  const v4 columns[6] = {c0, c1, c2, c3, c4, c5};
  for (int j = 0; j < 6; j++) d[j] = columns[j];
#else
  v4 e[4];
  transpose4(vec::load(row[0]), vec::load(row[1]), vec::load(row[2]), vec::load(row[3]), d);
  transpose4(vec::load(row[0] + 2), vec::load(row[1] + 2), vec::load(row[2] + 2), vec::load(row[3] + 2), e);
  d[4] = e[2];
  d[5] = e[3];
#endif
}

// Four tiles side by side in one tile row, from t at their first tile's
// column.
template <int kLd>
inline void inputGroup(const float* t, int tw, float* v) {
  for (int r = 0; r < 6; r++) {
    const float* row = t + r * tw;
    v4 d[6];
    loadTileColumns(row, d);
    // Columns 4 and 5 are columns 0 and 1 of the next tile: shifted in from
    // the vectors at 16 and 17 (one lane shift each, no lane table).
    d[4] = __builtin_shufflevector(d[0], vec::load(row + 16), 1, 2, 3, 4);
    d[5] = __builtin_shufflevector(d[1], vec::load(row + 17), 1, 2, 3, 4);
    horizontal<kLd>(d, v, r);
  }
}

// Four tiles anywhere, lane l from t[l].
template <int kLd>
inline void inputGather(const float* const* t, int tw, float* v) {
  for (int r = 0; r < 6; r++) {
    const size_t o = static_cast<size_t>(r) * tw;
    const float* row[4] = {t[0] + o, t[1] + o, t[2] + o, t[3] + o};
    v4 d[6];
    gatherTileColumns(row, d);
    horizontal<kLd>(d, v, r);
  }
}

// The activation and the row stage of one output channel, on a row of four
// vectors, whatever they are. The finishes the networks put on this layer,
// none and a ReLU alone, have their own types below, so that the loop over
// a channel's tiles, made for each, carries no tests.
struct Finish {
  int type;
  v4 lo, hi;
  bool affine, rectify, relu;
  v4 mul, add, neg;

  Finish(const Plan& pl, int o) {
    type = pl.act.type;
    lo = vec::splat(pl.act.p0);
    hi = vec::splat(pl.act.p1);
    affine = pl.stage.mul != nullptr;
    rectify = pl.stage.neg != nullptr;
    relu = pl.stage.relu && !rectify;
    mul = vec::splat(affine ? pl.stage.mul[o] : 1.f);
    add = vec::splat(affine && pl.stage.add ? pl.stage.add[o] : 0.f);
    neg = vec::splat(rectify ? pl.stage.neg[o] : 0.f);
  }

  bool none() const { return type == 0 && !affine && !rectify && !relu; }
  bool reluAlone() const { return type == 1 && !affine && !rectify && !relu; }

  void apply(v4* y) const {
    const v4 zero = vec::splat(0.f);
    if (type == 1) {
      for (int i = 0; i < 4; i++) y[i] = vec::vmax(y[i], zero);
    } else if (type == 3) {
      for (int i = 0; i < 4; i++) y[i] = y[i] < lo ? lo : (y[i] > hi ? hi : y[i]);
    } else if (type != 0) {
      kernels::Activation act;
      act.type = type;
      act.p0 = lo[0];
      act.p1 = hi[0];
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) y[i][l] = kernels::activate(act, y[i][l]);
      return;  // a stage comes only with the activations above
    }
    if (affine)
      for (int i = 0; i < 4; i++) y[i] = mul * y[i] + add;
    if (rectify) {
      for (int i = 0; i < 4; i++) y[i] = (y[i] > zero ? y[i] : zero) + neg * (y[i] < zero ? y[i] : zero);
    } else if (relu) {
      for (int i = 0; i < 4; i++) y[i] = vec::vmax(y[i], zero);
    }
  }
};

struct NoFinish {
  void apply(v4*) const {}
};

struct ReluFinish {
  v4 zero = vec::splat(0.f);
  void apply(v4* y) const {
    for (int i = 0; i < 4; i++) y[i] = vec::vmax(y[i], zero);
  }
};

// Row r of four tiles side by side, y[c] lane l holding column c of tile
// l's row: sixteen values from p, tile after tile. On AArch64 one st4, from
// four fixed consecutive registers: GCC builds the register tuple of
// vst4q_f32 through the stack when as many vectors are live as here.
inline void storeRows(float* p, const v4* y) {
#if defined(__aarch64__)
  register v4 r0 __asm__("v28") = y[0];
  register v4 r1 __asm__("v29") = y[1];
  register v4 r2 __asm__("v30") = y[2];
  register v4 r3 __asm__("v31") = y[3];
  __asm__("st4 {v28.4s - v31.4s}, %0"
          : "=Q"(*reinterpret_cast<float(*)[16]>(p))
          : "w"(r0), "w"(r1), "w"(r2), "w"(r3));
#else
  v4 t[4];
  transpose4(y[0], y[1], y[2], y[3], t);
  for (int l = 0; l < 4; l++) vec::store(p + 4 * l, t[l]);
#endif
}

// Output transform of four tiles of one channel from M (s at the group's
// first column), finished: row r of lane l's tile to dst + r * stride +
// 4 * l. The first pass runs along the rows of M, the second down its
// columns, one output row after the other; the rows of M are taken in the
// order that lets each output row go as soon as its terms are there, so
// that what is live at once fits in the registers (named vectors, not
// larger arrays of them, which GCC also keeps on the stack). Inlined at each
// call: a call per group would save and restore the callee-saved vectors.
template <int kLd, typename Fin>
inline __attribute__((always_inline)) void outputGroup(const float* s, const Fin& fin, float* dst,
                                                       size_t stride) {
  const auto firstPass = [s](int i, v4* h) {
    v4 m[6];
    for (int j = 0; j < 6; j++) m[j] = vec::load(s + (i * 6 + j) * kLd);
    outputTransform(m, h);
  };
  const auto emit = [&fin](float* d, v4 y0, v4 y1, v4 y2, v4 y3) {
    v4 y[4] = {y0, y1, y2, y3};
    fin.apply(y);
    storeRows(d, y);
  };
  v4 h1[4], h2[4], h3[4], h4[4], e[4];  // rows 1 to 4 of the first pass, then 0 and 5
  firstPass(1, h1);
  firstPass(2, h2);
  firstPass(3, h3);
  firstPass(4, h4);
  const OutputPairs p0(h1[0], h2[0], h3[0], h4[0]), p1(h1[1], h2[1], h3[1], h4[1]),
      p2(h1[2], h2[2], h3[2], h4[2]), p3(h1[3], h2[3], h3[3], h4[3]);
  firstPass(0, e);
  emit(dst, p0.row0(e[0]), p1.row0(e[1]), p2.row0(e[2]), p3.row0(e[3]));
  emit(dst + 2 * stride, p0.row2(), p1.row2(), p2.row2(), p3.row2());
  emit(dst + stride, p0.row1(), p1.row1(), p2.row1(), p3.row1());
  firstPass(5, e);
  emit(dst + 3 * stride, p0.row3(e[0]), p1.row3(e[1]), p2.row3(e[2]), p3.row3(e[3]));
}

typedef float v2u __attribute__((vector_size(8), aligned(4), may_alias));

// Lanes [0, n) of v, 0 < n < 4.
inline void storeFirst(float* p, v4 v, int n) {
  if (n >= 2) *reinterpret_cast<v2u*>(p) = __builtin_shufflevector(v, v, 0, 1);
  if (n == 1)
    p[0] = v[0];
  else if (n == 3)
    p[2] = v[2];
}

// The output transform of one channel's tiles [n0, n1) into its plane:
// runs of groups of four tiles that lie wholly inside the plane, in one
// tile row, go straight to it; any other group through a local copy, tile
// by tile and cut to the plane.
template <int kLd, typename Fin>
void outputChannel(const Plan& pl, const Fin& fin, const float* mo, float* plane, int n0, int n1) {
  const int tiles_x = pl.tiles_x, out_w = pl.out_w, out_h = pl.out_h;
  const int whole_rows = out_h / 4, whole_cols = out_w / 4;  // of tiles inside the plane
  for (int n = n0; n < n1;) {
    const int ty = n / tiles_x, tx = n % tiles_x;
    const int groups = ty < whole_rows ? std::min(whole_cols - tx, n1 - n) / 4 : 0;
    if (groups > 0) {
      const float* const s = mo + (n - n0);
      float* const dst = plane + static_cast<size_t>(4 * ty) * out_w + 4 * tx;
      for (int g = 0; g < groups; g++) outputGroup<kLd>(s + 4 * g, fin, dst + 16 * g, out_w);
      n += 4 * groups;
      continue;
    }
    float part[4 * 16];  // row r of lane l's tile at 16 * r + 4 * l
    outputGroup<kLd>(mo + (n - n0), fin, part, 16);
    int tyl = ty, txl = tx;
    float* out = plane + static_cast<size_t>(4 * ty) * out_w + 4 * tx;  // tile (tyl, txl)
    for (int l = 0; l < 4 && n + l < n1; l++) {
      const float* const src = part + 4 * l;
      if (tyl < whole_rows && txl < whole_cols) {
        for (int r = 0; r < 4; r++) vec::store(out + static_cast<size_t>(r) * out_w, vec::load(src + 16 * r));
      } else {
        const int h = std::min(4, out_h - 4 * tyl), w = std::min(4, out_w - 4 * txl);
        for (int r = 0; r < h; r++) {
          const v4 row = vec::load(src + 16 * r);
          if (w == 4)
            vec::store(out + static_cast<size_t>(r) * out_w, row);
          else
            storeFirst(out + static_cast<size_t>(r) * out_w, row, w);
        }
      }
      out += 4;
      if (++txl == tiles_x) {
        txl = 0;
        tyl++;
        out = plane + static_cast<size_t>(4 * tyl) * out_w;
      }
    }
    n += 4;
  }
}

template <int kLd>
void runBlock(const Plan& pl, const kernels::Isa& isa, const std::vector<std::vector<float>>& packed, int n0,
              int n1) {
  const int count = n1 - n0, cols = (count + 3) / 4 * 4;
  const int tiles_x = pl.tiles_x;
  const size_t vstride = static_cast<size_t>(36) * kLd;  // per channel of V and M
  ScratchBuffer v_buf(vstride * pl.inputs);
  ScratchBuffer m_buf(vstride * pl.outputs);
  float* const v = v_buf.data();
  float* const m = m_buf.data();
  const int tw = 4 * tiles_x + 8;  // row stride of the vertical pass's rows
  ScratchBuffer t_buf(static_cast<size_t>(4 * 6) * tw + static_cast<size_t>(pl.in_w) + 4);
  float* const t = t_buf.data();
  float* const pad_row = t + static_cast<size_t>(4 * 6) * tw;
  std::fill(pad_row, pad_row + pl.in_w + 4, pl.pad_value);
  v4 pad_t[6];
  {
    v4 d[6];
    for (int k = 0; k < 6; k++) d[k] = vec::splat(pl.pad_value);
    inputTransform(d, pad_t);
  }
  for (int slot = 0; slot < 4; slot++) padPassColumns(pl, pad_t, t + static_cast<size_t>(slot) * 6 * tw, tw);
  // Columns a last, part-filled panel reads past the groups: finite values.
  const int narrow_from = winogradNarrowFrom(isa, cols);
  const int panel_end = narrow_from < cols ? cols : std::min(kLd, (cols + isa.nr - 1) / isa.nr * isa.nr);
  if (panel_end > cols)
    for (size_t row = 0; row < 36 * static_cast<size_t>(pl.inputs); row++)
      std::fill(v + row * kLd + cols, v + row * kLd + panel_end, 0.f);

  for (int c = 0; c < pl.inputs; c++) {
    const float* plane = pl.in + pl.in_cstep * c;
    float* const vc = v + vstride * c;
    int have = n0 / tiles_x - 1;  // the last tile row through the vertical pass
    for (int n = n0; n < n1; n += 4) {
      const int last = std::min(n + 3, n1 - 1);
      while (have < last / tiles_x) {
        have++;
        verticalPass(pl, plane, pad_row, have, t + static_cast<size_t>(have & 3) * 6 * tw, tw);
      }
      const int ty = n / tiles_x, tx = n % tiles_x;
      float* const dst = vc + (n - n0);
      if (last == n + 3 && tx + 3 < tiles_x) {
        inputGroup<kLd>(t + static_cast<size_t>(ty & 3) * 6 * tw + 4 * tx, tw, dst);
      } else {
        // Across tile rows, or past the last tile (lanes repeat it).
        const float* src[4];
        for (int l = 0; l < 4; l++) {
          const int nl = std::min(n + l, last);
          src[l] = t + static_cast<size_t>((nl / tiles_x) & 3) * 6 * tw + 4 * (nl % tiles_x);
        }
        inputGather<kLd>(src, tw, dst);
      }
    }
  }

  const int m_panels = (pl.outputs + isa.mr - 1) / isa.mr;
  for (int p = 0; p < 36; p++) {
    kernels::GemmArgs args;
    args.a_packed = packed[static_cast<size_t>(p)].data();
    args.m = pl.outputs;
    args.k = pl.inputs;
    args.c = m + static_cast<size_t>(p) * kLd;
    args.ldc = vstride;
    args.bias = p == kBiasPosition ? pl.bias : nullptr;
    const float* b = v + static_cast<size_t>(p) * kLd;
    // The whole panels in one call; it takes them one after the other as
    // separate calls would.
    if (narrow_from > 0) isa.gemm_panel(args, b, vstride, 0, narrow_from, 0, m_panels);
    for (int c0 = narrow_from; c0 < cols; c0 += isa.narrow_nr)
      isa.gemm_panel(args, b + c0, vstride, c0, isa.narrow_nr, 0, m_panels);
  }

  for (int o = 0; o < pl.outputs; o++) {
    const Finish fin(pl, o);
    const float* const mo = m + vstride * o;
    float* const plane = pl.out + pl.out_cstep * o;
    if (fin.none())
      outputChannel<kLd>(pl, NoFinish(), mo, plane, n0, n1);
    else if (fin.reluAlone())
      outputChannel<kLd>(pl, ReluFinish(), mo, plane, n0, n1);
    else
      outputChannel<kLd>(pl, fin, mo, plane, n0, n1);
  }
}

// Columns of V and M per block, largest first.
constexpr int kBlockColumns[] = {96, 48, 24};

// The block size for `tiles` tiles: on one thread the smallest that holds
// them all (or the largest), on several the largest that still gives every
// thread a block (or the smallest).
int blockColumns(int tiles, int threads) {
  if (threads <= 1) {
    int ld = kBlockColumns[0];
    for (int b : kBlockColumns)
      if (b >= tiles) ld = b;
    return ld;
  }
  for (int b : kBlockColumns)
    if ((tiles + b - 1) / b >= threads) return b;
  return kBlockColumns[2];
}

}  // namespace

void Winograd43::prepare(const kernels::Isa& isa, const float* weights, int outputs, int inputs) {
  isa_ = &isa;
  outputs_ = outputs;
  inputs_ = inputs;
  std::vector<float> a(static_cast<size_t>(36) * outputs * inputs);  // [position][output][input]
  const size_t plane = static_cast<size_t>(outputs) * inputs;
  for (int o = 0; o < outputs; o++)
    for (int c = 0; c < inputs; c++) {
      const float* g = weights + (static_cast<size_t>(o) * inputs + c) * 9;
      double gg[6][3];  // G g
      for (int i = 0; i < 6; i++)
        for (int j = 0; j < 3; j++) gg[i][j] = kG[i][0] * g[j] + kG[i][1] * g[3 + j] + kG[i][2] * g[6 + j];
      for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) {
          const double u = gg[i][0] * kG[j][0] + gg[i][1] * kG[j][1] + gg[i][2] * kG[j][2];
          a[plane * (i * 6 + j) + static_cast<size_t>(o) * inputs + c] = static_cast<float>(u);
        }
    }
  const int panels = (outputs + isa.mr - 1) / isa.mr;
  packed_.assign(36, std::vector<float>());
  for (int p = 0; p < 36; p++) {
    packed_[static_cast<size_t>(p)].assign(static_cast<size_t>(panels) * inputs * isa.mr, 0.f);
    isa.pack_a(a.data() + plane * p, outputs, inputs, packed_[static_cast<size_t>(p)].data());
  }
}

bool Winograd43::pays(int out_w, int out_h) const {
  if (kBlockColumns[2] % isa_->nr != 0) return false;  // blocks must hold whole panels
  // Both ways in multiply-adds of the products, the rest counted as the
  // multiply-adds that cost as many instructions (counted on the AArch64
  // build): the transforms about 150 per tile and input channel and 100 per
  // tile and output channel, and what either way costs whatever the plane
  // (buffers, a GEMM call per transform position), which decides for
  // planes of a few tiles.
  const int tiles = ((out_w + 3) / 4) * ((out_h + 3) / 4);
  const int ld = blockColumns(tiles, 1);
  const int full = tiles / ld, rest = tiles % ld;
  const double columns =
      full * winogradPanelColumns(*isa_, ld) + (rest ? winogradPanelColumns(*isa_, (rest + 3) / 4 * 4) : 0);
  const double in = inputs_, out = outputs_;
  const double winograd = 36.0 * columns * in * out + tiles * (150.0 * in + 100.0 * out) + 97000.0;
  const double direct = 9.0 * wholePanelColumns(*isa_, out_w * out_h) * in * out + 60000.0;
  return winograd < direct;
}

void Winograd43::forward(const Mat& in, int pad_left, int pad_top, float pad_value, Mat& out,
                         const float* bias, const kernels::Activation& act, const kernels::RowStage& stage,
                         int threads) const {
  Plan pl;
  pl.in = static_cast<const float*>(in.data);
  pl.in_cstep = in.cstep;
  pl.in_w = in.w;
  pl.in_h = in.h;
  pl.pad_left = pad_left;
  pl.pad_top = pad_top;
  pl.pad_value = pad_value;
  pl.out = static_cast<float*>(out.data);
  pl.out_cstep = out.cstep;
  pl.out_w = out.w;
  pl.out_h = out.h;
  pl.tiles_x = (out.w + 3) / 4;
  pl.tiles = pl.tiles_x * ((out.h + 3) / 4);
  pl.inputs = inputs_;
  pl.outputs = outputs_;
  pl.bias = bias;
  pl.act = act;
  pl.stage = stage;
  const double work = 36.0 * pl.tiles * inputs_ * outputs_;
  const int wanted = threadsFor(threads, work, static_cast<size_t>((pl.tiles + 23) / 24));
  const int ld = blockColumns(pl.tiles, wanted);
  const int blocks = (pl.tiles + ld - 1) / ld;
  threads = threadsFor(threads, work, static_cast<size_t>(blocks));
  const kernels::Isa& isa = *isa_;
  parallelFor(threads, blocks, [&](int block) {
    const int n0 = block * ld, n1 = std::min(pl.tiles, n0 + ld);
    if (ld == 96)
      runBlock<96>(pl, isa, packed_, n0, n1);
    else if (ld == 48)
      runBlock<48>(pl, isa, packed_, n0, n1);
    else
      runBlock<24>(pl, isa, packed_, n0, n1);
  });
}

}  // namespace ncnn
