// Compute kernels of the convolution-family and fully connected layers, in
// one variant per instruction set; the best one the CPU supports is picked
// once at start-up.
//
// GEMM layout: C (M x N) = act(bias + A (M x K) * B (K x N)). A is packed at
// load time into panels of `mr` rows (K x mr each, zero-padded); B is read in
// panels of `nr` columns, each panel either a window of row-major rows
// (k stride = row length) or densely packed (k stride = nr).

#ifndef PELLUCOR_NN_KERNELS_KERNELS_H_
#define PELLUCOR_NN_KERNELS_KERNELS_H_

#include <cstddef>

#include "kernels/activation.h"

namespace ncnn {
namespace kernels {

// Per-row (output channel) operations after the activation, applied while
// the values are still in registers: x = mul[r] * x + add[r] when mul is set,
// then x = max(x, 0) + neg[r] * min(x, 0) when neg is set, or x = max(x, 0)
// when relu is. Row r counts from the first row of the GEMM (or is the
// channel of a depthwise plane).
struct RowStage {
  const float* mul = nullptr;
  const float* add = nullptr;
  const float* neg = nullptr;
  bool relu = false;
  bool empty() const { return mul == nullptr && neg == nullptr && !relu; }
};

struct GemmArgs {
  const float* a_packed;
  int m;
  int k;
  float* c;
  size_t ldc;
  const float* bias;  // m values or null
  Activation act;
  RowStage stage;  // only with an activation of type 0, 1 or 3
};

// A 3x3 stride-2 convolution with few input channels, read from a padded
// copy of its input: row r of input channel c at in + c * in_cstep +
// r * in_w, every row already holding its padding. Kernels read up to
// kConv3x3s2Slack floats past the end of a row (into the next one, and past
// the last row of the last channel into slack that must be readable);
// those only reach lanes that are never stored.
struct Conv3x3s2Args {
  const float* in;
  size_t in_cstep;
  int in_w;
  int in_c;
  const float* w_packed;  // by pack_conv3x3s2, `block` output channels a block
  int block;
  int m;
  float* out;
  size_t out_cstep;
  int out_w;
  const float* bias;  // m values or null
  Activation act;
  RowStage stage;  // only with an activation of type 0, 1 or 3
};

// The widest vector of any variant, in floats: the slack kernels that read
// or write whole vectors past a row's end may need.
constexpr int kMaxVectorFloats = 16;

// Outputs per block of a fully connected layer's packed weights (see
// fc_block); a multiple of every variant's vector width.
constexpr int kFcBlock = 64;

constexpr int kConv3x3s2Slack = 2 * kMaxVectorFloats + 2;

struct Isa {
  const char* name;
  int mr;
  int nr;
  // A panel with at most this many valid columns computes only this many
  // (one vector instead of nr columns' worth); any panel that is not whole
  // computes its columns rounded up to a multiple of this.
  int narrow_nr;
  // A (m x k, row-major) into ceil(m / mr) panels of k x mr floats.
  void (*pack_a)(const float* a, int m, int k, float* out);
  // Columns [n0, n0 + n_valid) of C for the row panels [mp0, mp1).
  // b_panel points at the panel's first column. n_valid may exceed nr: the
  // columns then run as consecutive panels of nr, and when n_valid is not a
  // multiple of nr the last panel must still be readable for nr columns.
  void (*gemm_panel)(const GemmArgs& args, const float* b_panel, size_t b_kstride, int n0, int n_valid,
                     int mp0, int mp1);
  // As gemm_panel, but row k of B starts at b_panel + b_row_offsets[k]
  // (a convolution tap read straight from a padded input).
  void (*gemm_panel_rows)(const GemmArgs& args, const float* b_panel, const size_t* b_row_offsets, int n0,
                          int n_valid, int mp0, int mp1);
  // Rows per A panel of gemm_columns.
  int column_mr;
  // A (m x k, row-major) into ceil(m / column_mr) panels of k x column_mr.
  void (*pack_a_columns)(const float* a, int m, int k, float* out);
  // The same values as gemm_panel_rows, for few positions, where the column
  // panels would be mostly padding: the vectors run over the rows of C
  // instead. Position j in [j0, j1) reads row kk of B at
  // b + b_row_offsets[kk] + b_col_offsets[j] and goes to column j of C, for
  // the rows of the column_mr-row panels [mp0, mp1) that are below m. A is
  // packed by pack_a_columns.
  void (*gemm_columns)(const GemmArgs& args, const float* b, const size_t* b_row_offsets,
                       const int* b_col_offsets, int j0, int j1, int mp0, int mp1);
  // A single column: c[r * ldc] = act(bias + A x) for all m rows.
  void (*gemv_packed)(const GemmArgs& args, const float* x);
  // One depthwise 3x3 plane, stride 1 or 2 in both directions, read straight
  // from the in_w x in_h input as if it had pad_left columns and pad_top rows
  // of zeros before it (and zeros after it); out is out_w x out_h and nothing
  // outside either plane is touched. `stage` row `channel` follows the
  // activation (type 0, 1 or 3 only when the stage is not empty).
  void (*depthwise3x3)(const float* in, int in_w, int in_h, int stride, int pad_left, int pad_top, float* out,
                       int out_w, int out_h, const float* w9, float bias, const Activation& act,
                       const RowStage& stage, int channel);
  // One channel of a stride-2 depthwise deconvolution with a 4x4 kernel
  // w16 (row-major, scatter form: input (y, x) adds its value times w16 at
  // full-plane rows 2y.. 2y + 3 and columns 2x .. 2x + 3), read straight
  // from the in_w x in_h plane: out (out_w x out_h) is the full plane's
  // region from row pad_top and column pad_left, bias added and act applied.
  // Nothing outside either plane is touched.
  void (*deconv4x4s2)(const float* in, int in_w, int in_h, const float* w16, float bias, int pad_left,
                      int pad_top, float* out, int out_w, int out_h, const Activation& act);
  // out[x] = max of r0[2x], r0[2x + 1], r1[2x], r1[2x + 1] for x in [0, n),
  // 2n <= in_w; nothing past either row or past out[n - 1] is touched.
  void (*max_pool_2x2_row)(const float* r0, const float* r1, int in_w, float* out, int n);
  float (*dot)(const float* a, const float* b, int n);
  // out[r] = dot(a + r * lda, b, n) for r in [0, 4), the same values.
  void (*dot4)(const float* a, size_t lda, const float* b, int n, float* out);
  // Sums of one block of a fully connected layer's outputs over the listed
  // inputs only: y[j] = sum over t < n of xv[t] * w[xi[t] * kFcBlock + j] for
  // j < kFcBlock, where w holds the block input by input (kFcBlock weights
  // each).
  void (*fc_block)(const float* w, const int* xi, const float* xv, int n, float* y);
  // data[i] = fma(data[i], scale, shift), rounded once as a fused operation.
  void (*scale_shift)(float* data, size_t n, float scale, float shift);
  // Output channels per block of conv3x3s2 for a layer of m of them.
  int (*conv3x3s2_block)(int m);
  // Weights (m x in_c*9, row-major) into ceil(m / block) blocks of
  // in_c*9 x block floats, zero rows past m.
  void (*pack_conv3x3s2)(const float* w, int m, int in_c, int block, float* out);
  // Output rows [y0, y1) of the channel blocks [b0, b1). The values do not
  // depend on how rows and blocks are split between calls.
  void (*conv3x3s2)(const Conv3x3s2Args& args, int y0, int y1, int b0, int b1);
  // Whether layers take conv3x3s2 over the GEMM on this variant.
  bool conv3x3s2_pays;
  // Whether 3x3 stride-1 convolutions with many channels go through
  // Winograd's transforms (layers/winograd.h), whose four-float code pays
  // against this variant's products.
  bool winograd;
};

const Isa& isa();

// Makes isa() return the variant of that name ("sse2", "avx2" or "avx512"
// on x86-64, "neon" on AArch64), or the best one again for null or ""; false, and no change, when
// the CPU lacks it. Layers take the variant when their weights load, so tests
// can cover every variant the machine runs.
bool forceIsa(const char* name);

}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_KERNELS_H_
