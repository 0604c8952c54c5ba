// Convolution and ConvolutionDepthWise.
//
// Pure depthwise layers (one input and one output channel per group) run a
// direct kernel per channel. Everything else is a GEMM per group: the packed
// weights (out x in*kh*kw) times the input, read directly for 1x1 stride-1
// layers and through an im2col panel otherwise.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer_pool.h"
#include "kernels/kernels.h"
#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/fused_activation.h"
#include "layers/support/parallel.h"
#include "layers/support/phase_split.h"
#include "layers/support/window_params.h"
#include "layers/support/winograd.h"
#include "thread_team.h"

namespace ncnn {

namespace {

class Convolution : public Layer {
 public:
  explicit Convolution(bool reads_group) : reads_group_(reads_group) {}

  int loadParam(const ParamDict& pd) override {
    num_output_ = pd.getInt(0, 0);
    win_ = readWindow(pd, kConvolutionWindow);
    pad_value_ = pd.getFloat(18, 0.f);
    bias_term_ = pd.getInt(5, 0);
    weight_data_size_ = pd.getInt(6, 0);
    group_ = reads_group_ ? pd.getInt(7, 1) : 1;
    if (pd.getInt(8, 0) != 0) return fail("int8 quantised convolution is not supported");
    if (pd.getInt(19, 0) != 0) return fail("weights from extra inputs are not supported");
    if (!readActivation(pd, &act_)) return fail("unsupported activation %d or missing parameters", act_.type);
    if (num_output_ <= 0 || win_.kernel_w <= 0 || win_.kernel_h <= 0 || win_.dilation_w <= 0 ||
        win_.dilation_h <= 0 || win_.stride_w <= 0 || win_.stride_h <= 0)
      return fail("output count, kernel, dilation and stride must be positive");
    if (win_.kernel_w > 1024 || win_.kernel_h > 1024 || win_.dilation_w > 1024 || win_.dilation_h > 1024)
      return fail("kernel or dilation too large");
    if (win_.pad_left < 0 || win_.pad_right < 0 || win_.pad_top < 0 || win_.pad_bottom < 0 ||
        win_.pad_left > 4096 || win_.pad_right > 4096 || win_.pad_top > 4096 || win_.pad_bottom > 4096)
      return fail("automatic or negative padding is not supported");
    if (group_ <= 0 || num_output_ % group_ != 0)
      return fail("group %d does not divide %d outputs", group_, num_output_);
    long long per_input = static_cast<long long>(num_output_) * win_.kernel_w * win_.kernel_h;
    if (weight_data_size_ <= 0 || weight_data_size_ % per_input != 0)
      return fail("weight size %d does not fit %d outputs of %dx%d", weight_data_size_, num_output_,
                  win_.kernel_w, win_.kernel_h);
    inputs_per_group_ = static_cast<int>(weight_data_size_ / per_input);
    return 0;
  }

  int loadModel(WeightReader& reader) override {
    if (reader.readTagged(weight_data_size_, &weight_) != 0) return -1;
    if (bias_term_ && reader.readRaw(num_output_, &bias_) != 0) return -1;
    isa_ = &kernels::isa();
    depthwise_ = group_ > 1 && inputs_per_group_ == 1 && num_output_ == group_;
    if (!depthwise_) {
      const int outputs_per_group = num_output_ / group_;
      const int k = inputs_per_group_ * win_.kernel_w * win_.kernel_h;
      const int panels = (outputs_per_group + isa_->mr - 1) / isa_->mr;
      packed_.resize(static_cast<size_t>(group_));
      for (int g = 0; g < group_; g++) {
        packed_[static_cast<size_t>(g)].assign(static_cast<size_t>(panels) * k * isa_->mr, 0.f);
        const float* w =
            static_cast<const float*>(weight_.data) + static_cast<size_t>(g) * outputs_per_group * k;
        isa_->pack_a(w, outputs_per_group, k, packed_[static_cast<size_t>(g)].data());
      }
      if (isa_->conv3x3s2_pays && conv3x3s2Shape()) {
        const int block = isa_->conv3x3s2_block(num_output_);
        packed_conv3x3s2_.assign(static_cast<size_t>((num_output_ + block - 1) / block) * k * block, 0.f);
        isa_->pack_conv3x3s2(static_cast<const float*>(weight_.data), num_output_, inputs_per_group_, block,
                             packed_conv3x3s2_.data());
      }
      if (isa_->winograd && winogradShape())
        winograd_.prepare(*isa_, static_cast<const float*>(weight_.data), num_output_, inputs_per_group_);
      weight_.release();  // only the packed copies are used from now on
    }
    return 0;
  }

  int fusableOutputChannels() const override { return num_output_; }

  // A 1x1 layer chains the 3x3 depthwise layer that reads its output: run
  // band by band, the expanded channels stay in cache between the two
  // instead of going to memory and back (see forwardChained).
  bool chainsInto(const Layer& next) const override {
    const Convolution* dw = dynamic_cast<const Convolution*>(&next);
    return dw != nullptr && isPointwise() && group_ == 1 && dw->depthwise_ && dw->fastDepthwise() &&
           dw->pad_value_ == 0.f && dw->num_output_ == num_output_;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    static const std::vector<const Layer*> kNone;
    return forwardFused(bottoms, tops, opt, kNone);
  }

  int forwardFused(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                   const std::vector<const Layer*>& epi) const override {
    for (size_t i = 0; i < epi.size(); i++) {
      const Convolution* next = dynamic_cast<const Convolution*>(epi[i]);
      if (next == nullptr) continue;
      const std::vector<const Layer*> own(epi.begin(), epi.begin() + static_cast<std::ptrdiff_t>(i));
      const std::vector<const Layer*> after(epi.begin() + static_cast<std::ptrdiff_t>(i) + 1, epi.end());
      return forwardChained(bottoms, tops, opt, own, *next, after);
    }
    const Mat& in = bottoms[0];
    if (in.dims != 3) return fail("needs a 3-D input, got %d dimensions", in.dims);
    if (in.c != inputs_per_group_ * group_)
      return fail("input has %d channels, the weights expect %d", in.c, inputs_per_group_ * group_);
    const int extent_w = win_.dilation_w * (win_.kernel_w - 1) + 1;
    const int extent_h = win_.dilation_h * (win_.kernel_h - 1) + 1;
    const int padded_w = in.w + win_.pad_left + win_.pad_right;
    const int padded_h = in.h + win_.pad_top + win_.pad_bottom;
    if (padded_w < extent_w || padded_h < extent_h)
      return fail("input %dx%d is smaller than the %dx%d kernel", in.w, in.h, extent_w, extent_h);
    const int out_w = (padded_w - extent_w) / win_.stride_w + 1;
    const int out_h = (padded_h - extent_h) / win_.stride_h + 1;
    Mat& out = tops[0];
    out.create(out_w, out_h, num_output_);
    const bool single_position = !depthwise_ && out_w * out_h == 1;
    static const std::vector<const Layer*> kNone;
    // Every kernel but the general depthwise loop and the single position's
    // takes the stage; even after the shortest sums it costs less there, on
    // values still in registers, than a pass that loads and stores them.
    const bool stage_runs = depthwise_ ? fastDepthwise() : !single_position;
    const Staged staged = stage_runs ? stageEpilogue(epi) : nullptr;
    const kernels::RowStage stage = staged ? staged->stage : kernels::RowStage();
    const std::vector<const Layer*>& rest = staged ? kNone : epi;
    if (depthwise_) return forwardDepthwise(in, out, opt, rest, stage);
    forwardGemm(in, out, opt, rest, stage);
    return 0;
  }

 private:
  bool isPointwise() const {
    return !depthwise_ && win_.kernel_w == 1 && win_.kernel_h == 1 && win_.stride_w == 1 &&
           win_.stride_h == 1 && win_.pad_left == 0 && win_.pad_right == 0 && win_.pad_top == 0 &&
           win_.pad_bottom == 0;
  }

  // This 1x1 layer and its epilogue `own`, then the depthwise layer `dw`
  // and its epilogue `after`. Where the expanded output would not fit in
  // cache, the depthwise output is made band by band: each band's input
  // rows are computed into a scratch buffer of all channels, the rows that
  // the next band shares are kept, and the depthwise kernel reads the band
  // straight from there. Each value is computed once, by the same kernels
  // and in the same order as without bands.
  int forwardChained(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                     const std::vector<const Layer*>& own, const Convolution& dw,
                     const std::vector<const Layer*>& after) const {
    const Mat& in = bottoms[0];
    const int w = in.w, h = in.h, channels = num_output_;
    // Bands of input rows of about this many bytes; smaller outputs run whole.
    constexpr size_t kBandBytes = 256 * 1024;
    const size_t row_bytes = static_cast<size_t>(channels) * w * sizeof(float);
    const bool banded = in.dims == 3 && in.c == inputs_per_group_ && opt.num_threads <= 1 &&
                        row_bytes * h > 2 * kBandBytes && inputs_per_group_ >= 4;
    if (!banded) {
      std::vector<Mat> mid(1);
      int ret = forwardFused(bottoms, mid, opt, own);
      if (ret != 0) return ret;
      return after.empty() ? dw.forward(mid, tops, opt) : dw.forwardFused(mid, tops, opt, after);
    }
    const int s = dw.win_.stride_w, pt = dw.win_.pad_top;
    const int padded_w = w + dw.win_.pad_left + dw.win_.pad_right, padded_h = h + pt + dw.win_.pad_bottom;
    if (padded_w < 3 || padded_h < 3) return dw.fail("input %dx%d is smaller than the 3x3 kernel", w, h);
    const int out_w = (padded_w - 3) / s + 1, out_h = (padded_h - 3) / s + 1;
    Mat& out = tops[0];
    out.create(out_w, out_h, channels);

    static const std::vector<const Layer*> kNoLayers;
    const Staged own_staged = stageEpilogue(own);
    const Staged after_staged = dw.stageEpilogue(after);
    const bool own_in_registers = own_staged != nullptr, after_in_registers = after_staged != nullptr;
    const kernels::RowStage own_stage = own_staged ? own_staged->stage : kernels::RowStage();
    const kernels::RowStage after_stage = after_staged ? after_staged->stage : kernels::RowStage();
    // Output rows per band, such that its input rows, (rows - 1) * s + 3,
    // about fill kBandBytes.
    const int band_in_rows = std::max(3 + s, static_cast<int>(kBandBytes / row_bytes));
    const int band_rows = std::max(1, (band_in_rows - 3) / s + 1);
    const int buffer_rows = std::min(h, (band_rows - 1) * s + 3);
    const size_t plane = static_cast<size_t>(buffer_rows) * w;
    ScratchBuffer buffer(plane * channels);
    float* const mid = buffer.data();
    std::vector<float> tail;
    // Rows [have_lo, have_hi) of this layer's output are in the buffer,
    // from row 0 of each plane.
    int have_lo = 0, have_hi = 0;
    for (int y0 = 0; y0 < out_h; y0 += band_rows) {
      const int y1 = std::min(out_h, y0 + band_rows);
      const int lo = std::min(h, std::max(0, y0 * s - pt));
      const int hi = std::max(lo, std::min(h, (y1 - 1) * s - pt + 3));
      // Keep the rows this band shares with the last one.
      int keep = 0;
      if (lo >= have_lo && lo < have_hi) {
        keep = have_hi - lo;
        if (lo > have_lo)
          for (int q = 0; q < channels; q++) {
            float* p = mid + plane * q;
            std::memmove(p, p + static_cast<size_t>(lo - have_lo) * w,
                         static_cast<size_t>(keep) * w * sizeof(float));
          }
      }
      const int first = lo + keep;
      if (hi > first)
        pointwiseRows(in, first, hi, mid + static_cast<size_t>(keep) * w, plane,
                      own_in_registers ? kNoLayers : own, own_stage, &tail);
      have_lo = lo;
      have_hi = hi;
      for (int q = 0; q < channels; q++) {
        float* dst = static_cast<float*>(out.data) + out.cstep * q + static_cast<size_t>(y0) * out_w;
        const float* k = static_cast<const float*>(dw.weight_.data) + static_cast<size_t>(q) * 9;
        const float bias = dw.bias_term_ ? static_cast<const float*>(dw.bias_.data)[q] : 0.f;
        dw.isa_->depthwise3x3(mid + plane * q, w, hi - lo, s, dw.win_.pad_left, lo - (y0 * s - pt), dst,
                              out_w, y1 - y0, k, bias, dw.act_, after_stage, q);
        if (!after_in_registers) applyEpilogue(after, dst, static_cast<size_t>(y1 - y0) * out_w, q);
      }
    }
    return 0;
  }

  // Rows [r0, r1) of this 1x1 layer's output into c (channel q at
  // c + q * ldc, row r0 first), with `stage` in registers and then the
  // layers of `epi` (those the stage does not hold).
  void pointwiseRows(const Mat& in, int r0, int r1, float* c, size_t ldc,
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

  // An epilogue of per-channel affine layers, composed into one multiply-add
  // per channel, followed by at most one rectifier, in the per-row form the
  // kernels apply in registers. Composing rounds differently from running the
  // affine layers one by one (within a few units in the last place); a single
  // affine layer is taken unchanged.
  struct StagedEpilogue {
    std::vector<const Layer*> layers;
    std::vector<float> mul, add, neg;
    kernels::RowStage stage;
  };
  using Staged = std::shared_ptr<const StagedEpilogue>;

  // Null when `epi` has not that form. The coefficients are made on first use
  // and kept while the same layers follow this one.
  Staged stageEpilogue(const std::vector<const Layer*>& epi) const {
    const bool vector_act = act_.type <= 1 || act_.type == 3;
    if (epi.empty() || !vector_act) return nullptr;
    {
      std::lock_guard<std::mutex> lock(staged_mutex_);
      if (staged_ && staged_->layers == epi) return staged_;
    }
    size_t affines = 0;
    while (affines < epi.size() && epi[affines]->channelForm() == ChannelForm::kAffine) affines++;
    const Layer* rectifier = affines < epi.size() ? epi[affines] : nullptr;
    if (epi.size() > affines + 1) return nullptr;
    if (rectifier && rectifier->channelForm() != ChannelForm::kRectifier &&
        rectifier->channelForm() != ChannelForm::kRelu)
      return nullptr;
    auto st = std::make_shared<StagedEpilogue>();
    st->layers = epi;
    const size_t n = static_cast<size_t>(num_output_);
    if (affines > 0) {
      st->mul.resize(n);
      st->add.resize(n);
      for (int q = 0; q < num_output_; q++) {
        float& m = st->mul[static_cast<size_t>(q)];
        float& a = st->add[static_cast<size_t>(q)];
        epi[0]->channelCoefficients(q, &m, &a);
        for (size_t i = 1; i < affines; i++) {
          float mi, ai;
          epi[i]->channelCoefficients(q, &mi, &ai);
          a = mi * a + ai;
          m = mi * m;
        }
      }
      st->stage.mul = st->mul.data();
      st->stage.add = st->add.data();
    }
    if (rectifier && rectifier->channelForm() == ChannelForm::kRelu) {
      st->stage.relu = true;
    } else if (rectifier) {
      st->neg.resize(n);
      float unused;
      for (int q = 0; q < num_output_; q++)
        rectifier->channelCoefficients(q, &st->neg[static_cast<size_t>(q)], &unused);
      st->stage.neg = st->neg.data();
    }
    std::lock_guard<std::mutex> lock(staged_mutex_);
    staged_ = st;
    return st;
  }

  // 3x3 stride-1 layers with enough channels each way for the transforms
  // around the 36 products to cost less than the multiplications they save.
  bool winogradShape() const {
    return group_ == 1 && win_.kernel_w == 3 && win_.kernel_h == 3 && win_.stride_w == 1 &&
           win_.stride_h == 1 && win_.dilation_w == 1 && win_.dilation_h == 1 && inputs_per_group_ >= 16 &&
           num_output_ >= 16;
  }

  // 3x3 stride-2 layers on few input channels (a network's first layer).
  bool conv3x3s2Shape() const {
    return group_ == 1 && win_.kernel_w == 3 && win_.kernel_h == 3 && win_.stride_w == 2 &&
           win_.stride_h == 2 && win_.dilation_w == 1 && win_.dilation_h == 1 && inputs_per_group_ <= 4;
  }

  bool fastDepthwise() const {
    return win_.kernel_w == 3 && win_.kernel_h == 3 && win_.dilation_w == 1 && win_.dilation_h == 1 &&
           win_.stride_w == win_.stride_h && (win_.stride_w == 1 || win_.stride_w == 2);
  }

  int forwardDepthwise(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                       const kernels::RowStage& stage) const {
    const bool fast = fastDepthwise();
    // The fast kernel reads zero padding itself; any other padding, and the
    // general loop, read a padded copy.
    const bool padded = win_.pad_left || win_.pad_right || win_.pad_top || win_.pad_bottom;
    const bool copy = padded && (!fast || pad_value_ != 0.f);
    const int pw = in.w + win_.pad_left + win_.pad_right;
    const int ph = in.h + win_.pad_top + win_.pad_bottom;
    const float* w = static_cast<const float*>(weight_.data);
    const float* b = bias_term_ ? static_cast<const float*>(bias_.data) : nullptr;
    const int maxk = win_.kernel_w * win_.kernel_h;
    double work = static_cast<double>(out.w) * out.h * out.c * maxk;
    int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(in.c));
    forEachRange(threads, in.c, [&](int q_begin, int q_end) {
      std::vector<float> scratch(copy ? static_cast<size_t>(pw) * ph : 0);
      for (int q = q_begin; q < q_end; q++) {
        const float* src = static_cast<const float*>(in.data) + in.cstep * q;
        int src_w = in.w, src_h = in.h, pad_x = win_.pad_left, pad_y = win_.pad_top;
        if (copy) {
          splitIntoPhases(src, in.w, in.h, 1, 1, win_.pad_left, win_.pad_top, pad_value_, pw, ph,
                          scratch.data());
          src = scratch.data();
          src_w = pw;
          src_h = ph;
          pad_x = pad_y = 0;
        }
        float* dst = static_cast<float*>(out.data) + out.cstep * q;
        const float* k = w + static_cast<size_t>(q) * maxk;
        const float bias = b ? b[q] : 0.f;
        if (fast) {
          isa_->depthwise3x3(src, src_w, src_h, win_.stride_w, pad_x, pad_y, dst, out.w, out.h, k, bias, act_,
                             stage, q);
        } else if (out.w == 1 && out.h == 1 && win_.kernel_w == src_w && win_.kernel_h == src_h) {
          // The kernel covers the whole (padded) plane, which is then one
          // run of floats like the weights.
          dst[0] = kernels::activate(act_, bias + isa_->dot(src, k, maxk));
        } else {
          for (int y = 0; y < out.h; y++) {
            for (int x = 0; x < out.w; x++) {
              float s = bias;
              for (int ky = 0; ky < win_.kernel_h; ky++) {
                const float* row =
                    src + static_cast<size_t>(y * win_.stride_h + ky * win_.dilation_h) * src_w;
                for (int kx = 0; kx < win_.kernel_w; kx++)
                  s += row[x * win_.stride_w + kx * win_.dilation_w] * k[ky * win_.kernel_w + kx];
              }
              dst[static_cast<size_t>(y) * out.w + x] = kernels::activate(act_, s);
            }
          }
        }
        applyEpilogue(epi, dst, static_cast<size_t>(out.w) * out.h, q);
      }
    });
    return 0;
  }

  void forwardGemm(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                   const kernels::RowStage& stage) const {
    const bool direct = win_.kernel_w == 1 && win_.kernel_h == 1 && win_.stride_w == 1 &&
                        win_.stride_h == 1 && win_.pad_left == 0 && win_.pad_right == 0 &&
                        win_.pad_top == 0 && win_.pad_bottom == 0;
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

  kernels::GemmArgs gemmArgs(int g, float* c, size_t ldc,
                             const kernels::RowStage& stage = kernels::RowStage()) const {
    const int outputs_per_group = num_output_ / group_;
    kernels::GemmArgs args;
    args.a_packed = packed_[static_cast<size_t>(g)].data();
    args.m = outputs_per_group;
    args.k = inputs_per_group_ * win_.kernel_w * win_.kernel_h;
    args.c = c + ldc * static_cast<size_t>(g) * outputs_per_group;
    args.ldc = ldc;
    args.bias = bias_term_
                    ? static_cast<const float*>(bias_.data) + static_cast<size_t>(g) * outputs_per_group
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
  int rowBlocks(int n_panels, int threads) const {
    const int m_panels = (num_output_ / group_ + isa_->mr - 1) / isa_->mr;
    if (static_cast<long long>(n_panels) * group_ >= threads * 2) return 1;
    return std::max(1, std::min(m_panels, threads));
  }

  static void itemRange(long long item, int m_blocks, int n_panels, int m_panels, int* g, int* np, int* mp0,
                        int* mp1) {
    const int mb = static_cast<int>(item % m_blocks);
    *np = static_cast<int>((item / m_blocks) % n_panels);
    *g = static_cast<int>(item / (static_cast<long long>(m_blocks) * n_panels));
    *mp0 = static_cast<int>(static_cast<long long>(m_panels) * mb / m_blocks);
    *mp1 = static_cast<int>(static_cast<long long>(m_panels) * (mb + 1) / m_blocks);
  }

  // Through conv3x3s2, from a padded copy of the input; items are channel
  // blocks by runs of output rows.
  void forwardConv3x3s2(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                        const kernels::RowStage& stage) const {
    const int pw = in.w + win_.pad_left + win_.pad_right, ph = in.h + win_.pad_top + win_.pad_bottom;
    const size_t plane = static_cast<size_t>(pw) * ph;
    ScratchBuffer padded(plane * in.c + kernels::kConv3x3s2Slack);
    std::fill(padded.data() + plane * in.c, padded.data() + plane * in.c + kernels::kConv3x3s2Slack, 0.f);
    const double work = static_cast<double>(num_output_) * out.w * out.h * in.c * 9;
    // Rows through memcpy: on these wide rows it moves 32 bytes a step, where
    // the padding copy of the phase split moves one vector.
    parallelFor(threadsFor(opt.num_threads, static_cast<double>(plane) * in.c, static_cast<size_t>(in.c)),
                in.c, [&](int c) {
                  const float* src = static_cast<const float*>(in.data) + in.cstep * c;
                  float* dst = padded.data() + plane * c;
                  for (int y = 0; y < ph; y++, dst += pw) {
                    const int iy = y - win_.pad_top;
                    if (iy < 0 || iy >= in.h) {
                      std::fill(dst, dst + pw, pad_value_);
                      continue;
                    }
                    std::fill(dst, dst + win_.pad_left, pad_value_);
                    std::memcpy(dst + win_.pad_left, src + static_cast<size_t>(iy) * in.w,
                                sizeof(float) * in.w);
                    std::fill(dst + win_.pad_left + in.w, dst + pw, pad_value_);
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
  void forwardSinglePosition(const Mat& in, Mat& out, const std::vector<const Layer*>& epi) const {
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
            std::memcpy(patch.data() + i, plane + static_cast<size_t>(y) * in.w,
                        sizeof(float) * win_.kernel_w);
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
  void forwardDirect(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                     const kernels::RowStage& stage) const {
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
            applyEpilogue(epi, static_cast<float*>(out.data) + out.cstep * q + n0,
                          static_cast<size_t>(n1 - n0), q);
          }
        }
      }
    });
  }

  // Columns that panels over n positions compute, a narrow last panel
  // counted as the kernels run it.
  int computedColumns(int n) const {
    const int nr = isa_->nr, narrow = isa_->narrow_nr, rest = n % nr;
    return n / nr * nr + (rest + narrow - 1) / narrow * narrow;
  }

  // About the instructions of a k step of the column panels over n
  // positions: whole panels, then a last one of the vectors it needs, each
  // vector mr multiply-adds and a load, each panel a few more loads.
  double panelCost(int n) const {
    const int nr = isa_->nr, vw = isa_->narrow_nr, mr = isa_->mr;
    const auto step = [&](int vectors) { return vectors * (mr + 1) + 5.0; };
    const int rest = n % nr;
    return n / nr * step(nr / vw) + (rest == 0 ? 0.0 : step((rest + vw - 1) / vw));
  }

  // Whether column panels over `wide` positions would compute so many
  // padding columns for the `positions` real ones that gemm_columns, whose
  // vectors run over the output channels instead, is cheaper. Its panels of
  // rows are wider than the column panels' (two vectors), and with too few
  // output channels their padding costs more than the columns saved: the
  // multiply-adds each way computes, padding included, decide.
  bool byColumns(int wide, int positions) const {
    const int m = num_output_ / group_;
    const auto rounded = [](int v, int to) { return static_cast<double>((v + to - 1) / to * to); };
    return computedColumns(wide) * rounded(m, isa_->mr) > 1.25 * positions * rounded(m, isa_->column_mr);
  }

  // The weights of group g packed for gemm_columns, made from the panel
  // packing on first use: only layers that meet small planes need them.
  const float* columnsPacked(int g) const {
    std::call_once(columns_once_, [this] {
      const int m = num_output_ / group_, k = inputs_per_group_ * win_.kernel_w * win_.kernel_h,
                mr = isa_->mr;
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
  void forwardColumns(const float* b_group, size_t group_stride, const size_t* row_offsets, const int* cols,
                      Mat& out, int threads_wanted, const std::vector<const Layer*>& epi,
                      const kernels::RowStage& stage) const {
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
  void forwardShifted(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                      const kernels::RowStage& stage) const {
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
    const bool wide_columns = byColumns(n, out.w * out.h);
    const bool columns_first = isa_->mr < isa_->narrow_nr && wide_columns;
    const bool by_rows =
        rows_fill || (!columns_first && out.h * panelCost(out.w) <= 1.1 * panelCost(out.h * phase_w));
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
  void splitPhases(const float* src, int w, int h, int phase_w, int phase_h, float* dst) const {
    splitIntoPhases(src, w, h, win_.stride_w, win_.stride_h, win_.pad_left, win_.pad_top, pad_value_, phase_w,
                    phase_h, dst);
  }

  bool reads_group_;
  int num_output_ = 0;
  Window win_;
  float pad_value_ = 0.f;
  int bias_term_ = 0, weight_data_size_ = 0, group_ = 1, inputs_per_group_ = 0;
  kernels::Activation act_;
  Mat weight_;
  Mat bias_;
  bool depthwise_ = false;
  const kernels::Isa* isa_ = nullptr;
  std::vector<std::vector<float>> packed_;  // per group
  Winograd43 winograd_;                     // prepared for the layers of winogradShape()
  std::vector<float> packed_conv3x3s2_;     // for the layers of conv3x3s2Shape() where conv3x3s2 pays
  mutable std::once_flag columns_once_;
  mutable std::vector<std::vector<float>> packed_columns_;  // per group, see columnsPacked
  mutable std::mutex staged_mutex_;
  mutable Staged staged_;  // the last epilogue staged, see stageEpilogue
};

}  // namespace

std::unique_ptr<Layer> createConvolution() { return std::make_unique<Convolution>(false); }
std::unique_ptr<Layer> createConvolutionDepthWise() { return std::make_unique<Convolution>(true); }

}  // namespace ncnn
