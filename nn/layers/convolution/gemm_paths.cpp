// Convolution's GEMM family: Winograd, conv3x3s2, the single position, the
// direct 1x1 GEMM and the shifted GEMM on stride phases, with gemm_columns
// where column panels would compute mostly padding.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "buffer_pool.h"
#include "layers/convolution/convolution.h"
#include "layers/support/fused_activation.h"
#include "layers/support/panel_cost.h"
#include "layers/support/parallel.h"
#include "layers/support/phase_split.h"
#include "layers/support/vector.h"
#include "thread_team.h"

namespace ncnn {

// Rows [r0, r1) of this 1x1 layer's output into c (channel q at
// c + q * ldc, row r0 first), with `stage` in registers and then the
// layers of `epi` (those the stage does not hold).
void Convolution::pointwiseRows(const Mat& in, int r0, int r1, float* c, size_t ldc,
                                const std::vector<const Layer*>& epi, const kernels::RowStage& stage,
                                std::vector<float>* tail) const {
  const int nr = isa_->nr, m_panels = (num_output_ + isa_->mr - 1) / isa_->mr;
  const int n = (r1 - r0) * in.w;
  const float* b = static_cast<const float*>(in.data) + static_cast<size_t>(r0) * in.w;
  kernels::GemmArgs args = gemmArgs(0, c, ldc, stage);
  // The whole panels in one call; the last one, which would read past the
  // rows, from a copy with zero fill.
  const int whole = n / nr * nr;
  if (whole > 0) isa_->gemm_panel(args, b, in.cstep, 0, whole, 0, m_panels);
  if (n > whole) {
    const int n_valid = n - whole;
    tail->assign(static_cast<size_t>(inputs_per_group_) * nr, 0.f);
    for (int q = 0; q < inputs_per_group_; q++)
      std::memcpy(tail->data() + static_cast<size_t>(q) * nr, b + in.cstep * q + whole,
                  static_cast<size_t>(n_valid) * sizeof(float));
    isa_->gemm_panel(args, tail->data(), static_cast<size_t>(nr), whole, n_valid, 0, m_panels);
  }
  if (!epi.empty())
    for (int q = 0; q < num_output_; q++) applyEpilogue(epi, c + ldc * q, static_cast<size_t>(n), q);
}

void Convolution::forwardGemm(const Mat& in, Mat& out, const Option& opt,
                              const std::vector<const Layer*>& epi, const kernels::RowStage& stage) const {
  const bool direct = win_.kernel_w == 1 && win_.kernel_h == 1 && win_.stride_w == 1 && win_.stride_h == 1 &&
                      win_.pad_left == 0 && win_.pad_right == 0 && win_.pad_top == 0 && win_.pad_bottom == 0;
  if (winograd_.ready() && winograd_.pays(out.w, out.h)) {
    winograd_.forward(in, win_.pad_left, win_.pad_top, pad_value_, out,
                      bias_term_ ? static_cast<const float*>(bias_.data) : nullptr, act_, stage,
                      opt.num_threads);
    applyEpilogue(epi, out, 0, out.c);
  } else if (out.w * out.h == 1)
    forwardSinglePosition(in, out, epi);
  else if (!packed_conv3x3s2_.empty())
    forwardConv3x3s2(in, out, opt, epi, stage);
  else if (direct)
    forwardDirect(in, out, opt, epi, stage);
  else
    forwardShifted(in, out, opt, epi, stage);
}

kernels::GemmArgs Convolution::gemmArgs(int g, float* c, size_t ldc, const kernels::RowStage& stage) const {
  const int outputs_per_group = num_output_ / group_;
  kernels::GemmArgs args;
  args.a_packed = packed_[static_cast<size_t>(g)].data();
  args.m = outputs_per_group;
  args.k = inputs_per_group_ * win_.kernel_w * win_.kernel_h;
  args.c = c + ldc * static_cast<size_t>(g) * outputs_per_group;
  args.ldc = ldc;
  args.bias = bias_term_ ? static_cast<const float*>(bias_.data) + static_cast<size_t>(g) * outputs_per_group
                         : nullptr;
  args.act = act_;
  const size_t row0 = static_cast<size_t>(g) * outputs_per_group;
  args.stage = stage;
  if (stage.mul) args.stage.mul = stage.mul + row0;
  if (stage.add) args.stage.add = stage.add + row0;
  if (stage.neg) args.stage.neg = stage.neg + row0;
  return args;
}

// Splits the output rows into blocks when there are too few column panels
// to keep every thread busy.
int Convolution::rowBlocks(int n_panels, int threads) const {
  const int m_panels = (num_output_ / group_ + isa_->mr - 1) / isa_->mr;
  if (static_cast<long long>(n_panels) * group_ >= threads * 2) return 1;
  return std::max(1, std::min(m_panels, threads));
}

void Convolution::itemRange(long long item, int m_blocks, int n_panels, int m_panels, int* g, int* np,
                            int* mp0, int* mp1) {
  const int mb = static_cast<int>(item % m_blocks);
  *np = static_cast<int>((item / m_blocks) % n_panels);
  *g = static_cast<int>(item / (static_cast<long long>(m_blocks) * n_panels));
  *mp0 = static_cast<int>(static_cast<long long>(m_panels) * mb / m_blocks);
  *mp1 = static_cast<int>(static_cast<long long>(m_panels) * (mb + 1) / m_blocks);
}

// Through conv3x3s2, from a padded copy of the input; items are channel
// blocks by runs of output rows.
void Convolution::forwardConv3x3s2(const Mat& in, Mat& out, const Option& opt,
                                   const std::vector<const Layer*>& epi,
                                   const kernels::RowStage& stage) const {
  const int pw = in.w + win_.pad_left + win_.pad_right, ph = in.h + win_.pad_top + win_.pad_bottom;
  const size_t plane = static_cast<size_t>(pw) * ph;
  ScratchBuffer padded(plane * in.c + kernels::kConv3x3s2Slack);
  std::fill(padded.data() + plane * in.c, padded.data() + plane * in.c + kernels::kConv3x3s2Slack, 0.f);
  const double work = static_cast<double>(num_output_) * out.w * out.h * in.c * 9;
  // Rows through vec::copy: on these wide rows it moves 64 bytes a step on
  // AArch64 and memcpy's 32 elsewhere, where the padding copy of the phase
  // split moves one vector.
  parallelFor(threadsFor(opt.num_threads, static_cast<double>(plane) * in.c, static_cast<size_t>(in.c)), in.c,
              [&](int c) {
                // Copied out of the layer and the closure: every store through
                // dst could otherwise alias them and reload them row by row.
                const int in_w = in.w, in_h = in.h, pad_left = win_.pad_left, pad_top = win_.pad_top;
                const int row_w = pw, rows = ph;
                const float pad = pad_value_;
                const float* src = static_cast<const float*>(in.data) + in.cstep * c;
                float* dst = padded.data() + plane * c;
                for (int y = 0; y < rows; y++, dst += row_w) {
                  const int iy = y - pad_top;
                  if (iy < 0 || iy >= in_h) {
                    std::fill(dst, dst + row_w, pad);
                    continue;
                  }
                  std::fill(dst, dst + pad_left, pad);
                  vec::copy(src + static_cast<size_t>(iy) * in_w, dst + pad_left, static_cast<size_t>(in_w));
                  std::fill(dst + pad_left + in_w, dst + row_w, pad);
                }
              });
  kernels::Conv3x3s2Args args;
  args.in = padded.data();
  args.in_cstep = plane;
  args.in_w = pw;
  args.in_c = in.c;
  args.w_packed = packed_conv3x3s2_.data();
  args.block = isa_->conv3x3s2_block(num_output_);
  args.m = num_output_;
  args.out = static_cast<float*>(out.data);
  args.out_cstep = out.cstep;
  args.out_w = out.w;
  args.bias = bias_term_ ? static_cast<const float*>(bias_.data) : nullptr;
  args.act = act_;
  args.stage = stage;
  const int blocks = (num_output_ + args.block - 1) / args.block;
  constexpr int kRows = 8;  // output rows per item
  const int row_runs = (out.h + kRows - 1) / kRows;
  const long long items = static_cast<long long>(blocks) * row_runs;
  const int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(items));
  if (threads <= 1) {
    isa_->conv3x3s2(args, 0, out.h, 0, blocks);
    applyEpilogue(epi, out, 0, out.c);
    return;
  }
  parallelFor(threads, items, [&](long long item) {
    const int b = static_cast<int>(item / row_runs), y0 = static_cast<int>(item % row_runs) * kRows;
    const int y1 = std::min(out.h, y0 + kRows);
    isa_->conv3x3s2(args, y0, y1, b, b + 1);
    if (!epi.empty()) {
      const int q1 = std::min(num_output_, (b + 1) * args.block);
      for (int q = b * args.block; q < q1; q++)
        applyEpilogue(epi, static_cast<float*>(out.data) + out.cstep * q + static_cast<size_t>(y0) * out.w,
                      static_cast<size_t>(y1 - y0) * out.w, q);
    }
  });
}

// One output position (a kernel covering the whole input): the patch is
// a single column, so a matrix-vector product replaces the panels.
void Convolution::forwardSinglePosition(const Mat& in, Mat& out, const std::vector<const Layer*>& epi) const {
  const int k = inputs_per_group_ * win_.kernel_w * win_.kernel_h;
  std::vector<float> patch(static_cast<size_t>(k));
  for (int g = 0; g < group_; g++) {
    for (int c = 0, i = 0; c < inputs_per_group_; c++) {
      const float* plane =
          static_cast<const float*>(in.data) + in.cstep * (static_cast<size_t>(g) * inputs_per_group_ + c);
      for (int ky = 0; ky < win_.kernel_h; ky++) {
        const int y = ky * win_.dilation_h - win_.pad_top;
        if (win_.dilation_w == 1 && y >= 0 && y < in.h && win_.pad_left == 0 && win_.kernel_w <= in.w) {
          // A kernel row inside the input row: one copy.
          std::memcpy(patch.data() + i, plane + static_cast<size_t>(y) * in.w, sizeof(float) * win_.kernel_w);
          i += win_.kernel_w;
          continue;
        }
        for (int kx = 0; kx < win_.kernel_w; kx++) {
          const int x = kx * win_.dilation_w - win_.pad_left;
          patch[static_cast<size_t>(i++)] = (y >= 0 && y < in.h && x >= 0 && x < in.w)
                                                ? plane[static_cast<size_t>(y) * in.w + x]
                                                : pad_value_;
        }
      }
    }
    isa_->gemv_packed(gemmArgs(g, static_cast<float*>(out.data), out.cstep), patch.data());
  }
  applyEpilogue(epi, out, 0, out.c);
}

// 1x1, stride 1, no padding: B is the input itself, one row per channel.
void Convolution::forwardDirect(const Mat& in, Mat& out, const Option& opt,
                                const std::vector<const Layer*>& epi, const kernels::RowStage& stage) const {
  const int nr = isa_->nr;
  const int n = out.w * out.h;
  const int n_panels = (n + nr - 1) / nr;
  const int m_panels = (num_output_ / group_ + isa_->mr - 1) / isa_->mr;
  const int m_blocks = rowBlocks(n_panels, opt.num_threads);
  const long long items = static_cast<long long>(group_) * n_panels * m_blocks;
  const double work = static_cast<double>(num_output_) * n * inputs_per_group_;
  const int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(items));
  forEachRange(threads, items, [&](long long item_begin, long long item_end) {
    std::vector<float> panel;
    for (long long item = item_begin; item < item_end;) {
      int g, np, mp0, mp1;
      itemRange(item, m_blocks, n_panels, m_panels, &g, &np, &mp0, &mp1);
      // Items of whole row ranges follow each other panel by panel: the
      // panels up to the range's end or the group's run as one call.
      const long long run =
          m_blocks == 1 ? std::min(item_end - item, static_cast<long long>(n_panels - np)) : 1;
      item += run;
      const int n0 = np * nr;
      const int n1 = std::min(n, (np + static_cast<int>(run)) * nr);
      // A last panel that is not whole would read past the rows: it runs
      // from a copy with zero fill.
      const int whole_end = n1 == n ? n / nr * nr : n1;
      kernels::GemmArgs args = gemmArgs(g, static_cast<float*>(out.data), out.cstep, stage);
      const float* in_g =
          static_cast<const float*>(in.data) + in.cstep * static_cast<size_t>(g) * inputs_per_group_;
      if (whole_end > n0) isa_->gemm_panel(args, in_g + n0, in.cstep, n0, whole_end - n0, mp0, mp1);
      if (n1 > whole_end) {
        const int n_valid = n1 - whole_end;
        panel.assign(static_cast<size_t>(inputs_per_group_) * nr, 0.f);
        for (int c = 0; c < inputs_per_group_; c++)
          std::memcpy(panel.data() + static_cast<size_t>(c) * nr, in_g + in.cstep * c + whole_end,
                      static_cast<size_t>(n_valid) * sizeof(float));
        isa_->gemm_panel(args, panel.data(), static_cast<size_t>(nr), whole_end, n_valid, mp0, mp1);
      }
      if (!epi.empty()) {
        const int outputs_per_group = num_output_ / group_;
        const int r1 = std::min(outputs_per_group, mp1 * isa_->mr);
        for (int r = mp0 * isa_->mr; r < r1; r++) {
          const int q = g * outputs_per_group + r;
          applyEpilogue(epi, static_cast<float*>(out.data) + out.cstep * q + n0, static_cast<size_t>(n1 - n0),
                        q);
        }
      }
    }
  });
}

// The weights of group g packed for gemm_columns, made from the panel
// packing on first use: only layers that meet small planes need them.
const float* Convolution::columnsPacked(int g) const {
  std::call_once(columns_once_, [this] {
    const int m = num_output_ / group_, k = inputs_per_group_ * win_.kernel_w * win_.kernel_h, mr = isa_->mr;
    const int cmr = isa_->column_mr;
    std::vector<float> rows(static_cast<size_t>(m) * k);
    std::vector<std::vector<float>> packed(static_cast<size_t>(group_));
    for (int grp = 0; grp < group_; grp++) {
      const float* panels = packed_[static_cast<size_t>(grp)].data();
      for (int r = 0; r < m; r++)
        for (int kk = 0; kk < k; kk++)
          rows[static_cast<size_t>(r) * k + kk] =
              panels[static_cast<size_t>(r / mr) * k * mr + static_cast<size_t>(kk) * mr + r % mr];
      packed[static_cast<size_t>(grp)].assign(static_cast<size_t>((m + cmr - 1) / cmr) * k * cmr, 0.f);
      isa_->pack_a_columns(rows.data(), m, k, packed[static_cast<size_t>(grp)].data());
    }
    packed_columns_ = std::move(packed);
  });
  return packed_columns_[static_cast<size_t>(g)].data();
}

// The GEMM through gemm_columns, straight into the output: position p of
// group g reads row kk of B at b_group + g * group_stride + row_offsets[kk]
// + cols[p].
void Convolution::forwardColumns(const float* b_group, size_t group_stride, const size_t* row_offsets,
                                 const int* cols, Mat& out, int threads_wanted,
                                 const std::vector<const Layer*>& epi, const kernels::RowStage& stage) const {
  constexpr int kBlock = 64;  // positions per item
  const int outputs_per_group = num_output_ / group_;
  const int cmr = isa_->column_mr;
  const int m_panels = (outputs_per_group + cmr - 1) / cmr;
  const int positions = out.w * out.h;
  const int blocks = (positions + kBlock - 1) / kBlock;
  const long long items = static_cast<long long>(group_) * m_panels * blocks;
  const double work =
      static_cast<double>(num_output_) * positions * inputs_per_group_ * win_.kernel_w * win_.kernel_h;
  const int threads = threadsFor(threads_wanted, work, static_cast<size_t>(items));
  parallelFor(threads, items, [&](long long item) {
    const int block = static_cast<int>(item % blocks);
    const int mp = static_cast<int>(item / blocks % m_panels);
    const int g = static_cast<int>(item / (static_cast<long long>(blocks) * m_panels));
    kernels::GemmArgs args = gemmArgs(g, static_cast<float*>(out.data), out.cstep, stage);
    args.a_packed = columnsPacked(g);
    const int j0 = block * kBlock, j1 = std::min(positions, j0 + kBlock);
    isa_->gemm_columns(args, b_group + group_stride * static_cast<size_t>(g), row_offsets, cols, j0, j1, mp,
                       mp + 1);
    if (!epi.empty()) {
      const int r1 = std::min(outputs_per_group, (mp + 1) * cmr);
      for (int r = mp * cmr; r < r1; r++) {
        const int q = g * outputs_per_group + r;
        applyEpilogue(epi, static_cast<float*>(out.data) + out.cstep * q + j0, static_cast<size_t>(j1 - j0),
                      q);
      }
    }
  });
}

// On the padded input split into stride_h x stride_w phase planes
// (phase (py, px) holds rows py, py + sh, ... and columns px, px + sw, ...),
// output position (y, x) read at column y * phase_w + x makes every kernel
// tap a constant offset into one phase plane, so B needs no im2col.
// When the output rows fill their column panels well, the panels follow
// the rows and write the output directly. Otherwise they run over the
// wide positions y * phase_w + x, computing columns x >= out_w too, into a
// scratch plane that is then cut to the output.
void Convolution::forwardShifted(const Mat& in, Mat& out, const Option& opt,
                                 const std::vector<const Layer*>& epi, const kernels::RowStage& stage) const {
  const int nr = isa_->nr;
  const int sw = win_.stride_w, sh = win_.stride_h;
  const int pw = in.w + win_.pad_left + win_.pad_right;
  const int ph = in.h + win_.pad_top + win_.pad_bottom;
  const int phase_w = (pw + sw - 1) / sw;
  const int phase_h = (ph + sh - 1) / sh;
  const size_t phase_plane = static_cast<size_t>(phase_w) * phase_h;
  const size_t channel_size = phase_plane * sw * sh;
  const int row_panels = (out.w + nr - 1) / nr;
  const int n = out.h * phase_w;
  // Panels follow the rows where they fill them well, or where their k
  // steps cost less than the wide ones'. Where a row panel is shorter
  // than a vector, its narrow tiles do few multiply-adds per load and
  // gemm_columns, where it would take over from the wide panels, goes
  // first.
  const bool rows_fill = static_cast<double>(row_panels) * nr <= 1.15 * phase_w;
  const bool wide_columns = columnsCheaper(*isa_, num_output_ / group_, n, out.w * out.h);
  const bool columns_first = isa_->mr < isa_->narrow_nr && wide_columns;
  const bool by_rows = rows_fill || (!columns_first && out.h * panelStepCost(*isa_, out.w) <=
                                                           1.1 * panelStepCost(*isa_, out.h * phase_w));
  const bool by_columns = !by_rows && wide_columns;
  const int n_panels = by_rows ? out.h * row_panels : (n + nr - 1) / nr;
  const int m_panels = (num_output_ / group_ + isa_->mr - 1) / isa_->mr;
  const int k = inputs_per_group_ * win_.kernel_w * win_.kernel_h;
  std::vector<size_t> offsets(static_cast<size_t>(k));
  for (int c = 0, i = 0; c < inputs_per_group_; c++)
    for (int ky = 0; ky < win_.kernel_h; ky++)
      for (int kx = 0; kx < win_.kernel_w; kx++) {
        const int ty = ky * win_.dilation_h, tx = kx * win_.dilation_w;
        const size_t phase = static_cast<size_t>(ty % sh) * sw + static_cast<size_t>(tx % sw);
        offsets[static_cast<size_t>(i++)] = channel_size * c + phase_plane * phase +
                                            static_cast<size_t>(ty / sh) * phase_w +
                                            static_cast<size_t>(tx / sw);
      }
  // Slack after the last plane keeps the last panel's reads in bounds. A
  // panel that follows the rows starts before out_w <= phase_w in its row,
  // so it reads no further than the last wide panel would.
  const size_t slack = static_cast<size_t>((win_.dilation_w * (win_.kernel_w - 1)) / sw + 1 + nr);
  ScratchBuffer phases(channel_size * in.c + slack);
  std::fill(phases.data() + channel_size * in.c, phases.data() + channel_size * in.c + slack, 0.f);
  ScratchBuffer wide(by_rows || by_columns ? 0 : static_cast<size_t>(num_output_) * n);
  const int m_blocks = rowBlocks(n_panels, opt.num_threads);
  const long long items = static_cast<long long>(group_) * n_panels * m_blocks;
  const double work = static_cast<double>(num_output_) * n * k;
  const int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(items));
  float* const c_base = by_rows ? static_cast<float*>(out.data) : wide.data();
  const size_t ldc = by_rows ? out.cstep : static_cast<size_t>(n);
  parallelFor(threads, in.c, [&](int c) {
    splitPhases(static_cast<const float*>(in.data) + in.cstep * c, in.w, in.h, phase_w, phase_h,
                phases.data() + channel_size * c);
  });
  if (by_columns) {
    std::vector<int> cols(static_cast<size_t>(out.w) * out.h);
    for (int y = 0, j = 0; y < out.h; y++)
      for (int x = 0; x < out.w; x++) cols[static_cast<size_t>(j++)] = y * phase_w + x;
    forwardColumns(phases.data(), channel_size * inputs_per_group_, offsets.data(), cols.data(), out,
                   opt.num_threads, epi, stage);
    return;
  }
  forEachRange(threads, items, [&](long long item_begin, long long item_end) {
    for (long long item = item_begin; item < item_end;) {
      int g, np, mp0, mp1;
      itemRange(item, m_blocks, n_panels, m_panels, &g, &np, &mp0, &mp1);
      // Items of whole row ranges follow each other panel by panel: the
      // panels up to the range's end, the group's or (following the
      // rows) the output row's run as one call.
      long long run = 1;
      if (m_blocks == 1) {
        const int last = by_rows ? (np / row_panels + 1) * row_panels : n_panels;
        run = std::min(item_end - item, static_cast<long long>(last - np));
      }
      item += run;
      // The run's first position in B (wide) and in C, and its width.
      int b0 = np * nr, c0 = b0, width = std::min(static_cast<int>(run) * nr, n - b0);
      if (by_rows) {
        const int y = np / row_panels, x0 = (np % row_panels) * nr;
        b0 = y * phase_w + x0;
        c0 = y * out.w + x0;
        width = std::min(static_cast<int>(run) * nr, out.w - x0);
      }
      kernels::GemmArgs args = gemmArgs(g, c_base, ldc, stage);
      const float* b = phases.data() + channel_size * static_cast<size_t>(g) * inputs_per_group_ + b0;
      isa_->gemm_panel_rows(args, b, offsets.data(), c0, width, mp0, mp1);
      if (by_rows && !epi.empty()) {
        const int outputs_per_group = num_output_ / group_;
        const int r1 = std::min(outputs_per_group, mp1 * isa_->mr);
        for (int r = mp0 * isa_->mr; r < r1; r++) {
          const int q = g * outputs_per_group + r;
          applyEpilogue(epi, static_cast<float*>(out.data) + out.cstep * q + c0, static_cast<size_t>(width),
                        q);
        }
      }
    }
  });
  if (by_rows) return;
  parallelFor(threads, num_output_, [&](int p) {
    float* dst = static_cast<float*>(out.data) + out.cstep * p;
    const float* src = wide.data() + static_cast<size_t>(p) * n;
    for (int y = 0; y < out.h; y++)
      std::memcpy(dst + static_cast<size_t>(y) * out.w, src + static_cast<size_t>(y) * phase_w,
                  static_cast<size_t>(out.w) * sizeof(float));
    applyEpilogue(epi, dst, static_cast<size_t>(out.w) * out.h, p);
  });
}

// One channel into its stride phases of the padded plane; positions in
// the padding or past the padded extent read pad_value.
void Convolution::splitPhases(const float* src, int w, int h, int phase_w, int phase_h, float* dst) const {
  splitIntoPhases(src, w, h, win_.stride_w, win_.stride_h, win_.pad_left, win_.pad_top, pad_value_, phase_w,
                  phase_h, dst);
}

}  // namespace ncnn
