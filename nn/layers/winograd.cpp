#include "layers/winograd.h"

#include <algorithm>
#include <cstring>

#include "buffer_pool.h"
#include "layers/parallel.h"
#include "thread_team.h"

namespace ncnn {

namespace {

typedef float v4 __attribute__((vector_size(16)));
typedef float v4u __attribute__((vector_size(16), aligned(4), may_alias));

inline v4 load4(const float* p) { return *reinterpret_cast<const v4u*>(p); }
inline void store4(float* p, v4 v) { *reinterpret_cast<v4u*>(p) = v; }

// Rows a, b, c, d into columns: r[j] = {a[j], b[j], c[j], d[j]}.
inline void transpose4(v4 a, v4 b, v4 c, v4 d, v4* r) {
  const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5), t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Slack after each row of the transform buffers: four tiles at a time
// read a vector past the last tile's six columns.
constexpr int kRowSlack = 8;

// Tiles per block: the 36 GEMMs of a block share their B (the transformed
// input) through cache, and every block reads all of A once.
constexpr int kBlockTiles = 128;

// F(4x4, 3x3) on the points 0, 1, -1, 2, -2 and infinity: output
// A^T [(G g G^T) .* (B^T d B)] A.
const double kG[6][3] = {{1.0 / 4, 0, 0},
                         {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                         {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                         {1.0 / 24, 1.0 / 12, 1.0 / 6},
                         {1.0 / 24, -1.0 / 12, 1.0 / 6},
                         {0, 0, 1}};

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

namespace {

struct Blocking {
  int tiles_x, tiles_y, rows_per_block, blocks, block_cap;
};

// Blocks of whole tile rows, at least one per thread where there are rows
// enough.
Blocking blocking(int out_w, int out_h, int nr, int threads) {
  Blocking b;
  b.tiles_x = (out_w + 3) / 4;
  b.tiles_y = (out_h + 3) / 4;
  const int per_thread = (b.tiles_y + threads - 1) / threads;
  b.rows_per_block = std::max(1, std::min({b.tiles_y, kBlockTiles / b.tiles_x, per_thread}));
  b.blocks = (b.tiles_y + b.rows_per_block - 1) / b.rows_per_block;
  b.block_cap = (b.rows_per_block * b.tiles_x + nr - 1) / nr * nr;
  return b;
}

}  // namespace

bool Winograd43::pays(int out_w, int out_h) const {
  // The transforms cost about a third of the products that remain with
  // four-float vectors (each runs over the 36 values of a tile once per
  // channel, the products once per channel pair); they are written for
  // four floats, so against wider vectors' products their share grows.
  const double transform_share = 1.0 + 0.3 * isa_->narrow_nr / 4.0;
  const int nr = isa_->nr;
  const Blocking b = blocking(out_w, out_h, nr, 1);
  const int last_rows = b.tiles_y - (b.blocks - 1) * b.rows_per_block;
  const double columns =
      static_cast<double>(b.blocks - 1) * b.block_cap + (last_rows * b.tiles_x + nr - 1) / nr * nr;
  const double positions = static_cast<double>(out_w) * out_h;
  return 36.0 * columns * transform_share < 9.0 * positions;
}

void Winograd43::forward(const Mat& in, int pad_left, int pad_top, float pad_value, Mat& out, const float* bias,
                         const kernels::Activation& act, const kernels::RowStage& stage, int threads) const {
  const kernels::Isa& isa = *isa_;
  const int out_w = out.w, out_h = out.h;
  const int nr = isa.nr;
  const double work = 36.0 * ((out_w + 3) / 4) * ((out_h + 3) / 4) * inputs_ * outputs_;
  threads = threadsFor(threads, work, static_cast<size_t>((out_h + 3) / 4));
  const Blocking blk = blocking(out_w, out_h, nr, threads);
  const int tiles_x = blk.tiles_x, tiles_y = blk.tiles_y, rows_per_block = blk.rows_per_block;
  const int blocks = blk.blocks, block_cap = blk.block_cap;  // block_cap: columns of V and M
  const int pw = tiles_x * 4 + 2;  // padded columns a tile row reads
  const int sw = tiles_x * 4;      // columns of a tile row's outputs
  const int m_panels = (outputs_ + isa.mr - 1) / isa.mr;
  const bool vector_act = act.type <= 1 || act.type == 3;

  parallelFor(threads, blocks, [&](int block) {
    const int ty0 = block * rows_per_block, ty1 = std::min(tiles_y, ty0 + rows_per_block);
    const int tiles = (ty1 - ty0) * tiles_x;
    const size_t ld = static_cast<size_t>(block_cap);
    ScratchBuffer v_buf(36 * static_cast<size_t>(inputs_) * ld);
    ScratchBuffer m_buf(36 * static_cast<size_t>(outputs_) * ld);
    const int rs = pw + kRowSlack;  // row stride of the transform buffers
    ScratchBuffer row_buf(12 * static_cast<size_t>(rs));
    float* const v = v_buf.data();
    float* const m = m_buf.data();
    float* const raw = row_buf.data();
    float* const vert = raw + 6 * static_cast<size_t>(rs);
    std::fill(raw, raw + 12 * static_cast<size_t>(rs), 0.f);

    // Input transform, channel by channel and tile row by tile row.
    if (tiles < block_cap)
      for (size_t r = 0; r < 36 * static_cast<size_t>(inputs_); r++)
        std::fill(v + r * ld + tiles, v + (r + 1) * ld, 0.f);
    for (int c = 0; c < inputs_; c++) {
      const float* plane = static_cast<const float*>(in.data) + in.cstep * c;
      for (int ty = ty0; ty < ty1; ty++) {
        const int y0 = ty * 4 - pad_top;
        for (int i = 0; i < 6; i++) {
          float* r = raw + static_cast<size_t>(i) * rs;
          const int y = y0 + i;
          if (y < 0 || y >= in.h) {
            std::fill(r, r + pw, pad_value);
            continue;
          }
          const float* src = plane + static_cast<size_t>(y) * in.w;
          const int x_lo = std::min(pw, pad_left), x_hi = std::max(x_lo, std::min(pw, pad_left + in.w));
          std::fill(r, r + x_lo, pad_value);
          std::memcpy(r + x_lo, src + (x_lo - pad_left), static_cast<size_t>(x_hi - x_lo) * sizeof(float));
          std::fill(r + x_hi, r + pw, pad_value);
        }
        const float *r0 = raw, *r1 = raw + rs, *r2 = raw + 2 * rs, *r3 = raw + 3 * rs, *r4 = raw + 4 * rs,
                    *r5 = raw + 5 * rs;
        float *t0 = vert, *t1 = vert + rs, *t2 = vert + 2 * rs, *t3 = vert + 3 * rs, *t4 = vert + 4 * rs,
              *t5 = vert + 5 * rs;
        // Whole vectors: the row slack holds the last one's columns past pw.
        for (int x = 0; x < pw; x += 4) {
          const v4 d0 = load4(r0 + x), d1 = load4(r1 + x), d2 = load4(r2 + x), d3 = load4(r3 + x);
          const v4 d4 = load4(r4 + x), d5 = load4(r5 + x);
          store4(t0 + x, 4.f * d0 - 5.f * d2 + d4);
          store4(t1 + x, -4.f * (d1 + d2) + (d3 + d4));
          store4(t2 + x, 4.f * (d1 - d2) + (d4 - d3));
          store4(t3 + x, 2.f * (d3 - d1) + (d4 - d2));
          store4(t4 + x, 2.f * (d1 - d3) + (d4 - d2));
          store4(t5 + x, 4.f * d1 - 5.f * d3 + d5);
        }
        const size_t col0 = static_cast<size_t>(ty - ty0) * tiles_x;
        for (int i = 0; i < 6; i++) {
          const float* t = vert + static_cast<size_t>(i) * rs;
          float* o[6];
          for (int j = 0; j < 6; j++) o[j] = v + (static_cast<size_t>(i * 6 + j) * inputs_ + c) * ld + col0;
          float *o0 = o[0], *o1 = o[1], *o2 = o[2], *o3 = o[3], *o4 = o[4], *o5 = o[5];
          int l = 0;
          // Four tiles at a time: their columns 0..3 by a transpose, 4 and 5
          // from the next tile's first vector.
          for (; l + 4 <= tiles_x; l += 4) {
            const float* d = t + 4 * l;
            v4 c4[4];
            transpose4(load4(d), load4(d + 4), load4(d + 8), load4(d + 12), c4);
            const v4 e = load4(d + 16);
            const v4 d0 = c4[0], d1 = c4[1], d2 = c4[2], d3 = c4[3];
            const v4 d4 = __builtin_shufflevector(c4[0], e, 1, 2, 3, 4);
            const v4 d5 = __builtin_shufflevector(c4[1], e, 1, 2, 3, 5);
            store4(o0 + l, 4.f * d0 - 5.f * d2 + d4);
            store4(o1 + l, -4.f * (d1 + d2) + (d3 + d4));
            store4(o2 + l, 4.f * (d1 - d2) + (d4 - d3));
            store4(o3 + l, 2.f * (d3 - d1) + (d4 - d2));
            store4(o4 + l, 2.f * (d1 - d3) + (d4 - d2));
            store4(o5 + l, 4.f * d1 - 5.f * d3 + d5);
          }
          for (; l < tiles_x; l++) {
            const float* d = t + 4 * l;
            const float d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4], d5 = d[5];
            o0[l] = 4.f * d0 - 5.f * d2 + d4;
            o1[l] = -4.f * (d1 + d2) + (d3 + d4);
            o2[l] = 4.f * (d1 - d2) + (d4 - d3);
            o3[l] = 2.f * (d3 - d1) + (d4 - d2);
            o4[l] = 2.f * (d1 - d3) + (d4 - d2);
            o5[l] = 4.f * d1 - 5.f * d3 + d5;
          }
        }
      }
    }

    // The 36 products.
    for (int p = 0; p < 36; p++) {
      kernels::GemmArgs args;
      args.a_packed = packed_[static_cast<size_t>(p)].data();
      args.m = outputs_;
      args.k = inputs_;
      args.c = m + static_cast<size_t>(p) * outputs_ * ld;
      args.ldc = ld;
      args.bias = nullptr;
      const float* b = v + static_cast<size_t>(p) * inputs_ * ld;
      for (int n0 = 0; n0 < tiles; n0 += nr) isa.gemm_panel(args, b + n0, ld, n0, nr, 0, m_panels);
    }

    // Output transform, then bias, activation and stage, row by row.
    for (int o = 0; o < outputs_; o++) {
      const float b0 = bias ? bias[o] : 0.f;
      const float mul = stage.mul ? stage.mul[o] : 1.f, add = stage.mul && stage.add ? stage.add[o] : 0.f;
      const float neg = stage.neg ? stage.neg[o] : 0.f;
      float* dst_plane = static_cast<float*>(out.data) + out.cstep * o;
      for (int ty = ty0; ty < ty1; ty++) {
        const size_t col0 = static_cast<size_t>(ty - ty0) * tiles_x;
        // Horizontal: row i of the 6x6 products into four columns per tile.
        for (int i = 0; i < 6; i++) {
          const float* s[6];
          for (int j = 0; j < 6; j++) s[j] = m + (static_cast<size_t>(i * 6 + j) * outputs_ + o) * ld + col0;
          const float *s0 = s[0], *s1 = s[1], *s2 = s[2], *s3 = s[3], *s4 = s[4], *s5 = s[5];
          float* h = raw + static_cast<size_t>(i) * rs;
          int l = 0;
          for (; l + 4 <= tiles_x; l += 4) {
            const v4 m0 = load4(s0 + l), m1 = load4(s1 + l), m2 = load4(s2 + l), m3 = load4(s3 + l);
            const v4 m4 = load4(s4 + l), m5 = load4(s5 + l);
            const v4 a1 = m1 + m2, a2 = m1 - m2, a3 = m3 + m4, a4 = m3 - m4;
            v4 cols[4];
            transpose4(m0 + a1 + a3, a2 + 2.f * a4, a1 + 4.f * a3, a2 + 8.f * a4 + m5, cols);
            for (int q = 0; q < 4; q++) store4(h + 4 * (l + q), cols[q]);
          }
          for (; l < tiles_x; l++) {
            const float a1 = s1[l] + s2[l], a2 = s1[l] - s2[l], a3 = s3[l] + s4[l], a4 = s3[l] - s4[l];
            h[4 * l] = s0[l] + a1 + a3;
            h[4 * l + 1] = a2 + 2.f * a4;
            h[4 * l + 2] = a1 + 4.f * a3;
            h[4 * l + 3] = a2 + 8.f * a4 + s5[l];
          }
        }
        const float *h0 = raw, *h1 = raw + rs, *h2 = raw + 2 * rs, *h3 = raw + 3 * rs, *h4 = raw + 4 * rs,
                    *h5 = raw + 5 * rs;
        float *u0 = vert, *u1 = vert + rs, *u2 = vert + 2 * rs, *u3 = vert + 3 * rs;
        // sw is a multiple of four.
        for (int x = 0; x < sw; x += 4) {
          const v4 g1 = load4(h1 + x), g2 = load4(h2 + x), g3 = load4(h3 + x), g4 = load4(h4 + x);
          const v4 a1 = g1 + g2, a2 = g1 - g2, a3 = g3 + g4, a4 = g3 - g4;
          store4(u0 + x, b0 + (load4(h0 + x) + a1 + a3));
          store4(u1 + x, b0 + (a2 + 2.f * a4));
          store4(u2 + x, b0 + (a1 + 4.f * a3));
          store4(u3 + x, b0 + (a2 + 8.f * a4 + load4(h5 + x)));
        }
        const int rows = std::min(4, out_h - ty * 4);
        const v4 zero = {0.f, 0.f, 0.f, 0.f};
        const v4 lo = {act.p0, act.p0, act.p0, act.p0}, hi = {act.p1, act.p1, act.p1, act.p1};
        for (int k = 0; k < rows; k++) {
          float* u = vert + static_cast<size_t>(k) * rs;
          if (!vector_act)
            for (int x = 0; x < out_w; x++) u[x] = kernels::activate(act, u[x]);
          // Whole vectors up to sw >= out_w; only out_w columns are kept.
          for (int x = 0; x < out_w; x += 4) {
            v4 t = load4(u + x);
            if (act.type == 1) t = t > zero ? t : zero;
            else if (act.type == 3) t = t < lo ? lo : (t > hi ? hi : t);
            if (stage.mul) t = mul * t + add;
            if (stage.neg) t = (t > zero ? t : zero) + neg * (t < zero ? t : zero);
            else if (stage.relu) t = t > zero ? t : zero;
            store4(u + x, t);
          }
          std::memcpy(dst_plane + static_cast<size_t>(ty * 4 + k) * out_w, u, static_cast<size_t>(out_w) * sizeof(float));
        }
      }
    }
  });
}

}  // namespace ncnn
