// Convolution's parameters, weights and choice of path, and the 1x1 layer
// chained with the 3x3 depthwise layer that reads it.

#include "layers/convolution/convolution.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffer_pool.h"
#include "layers/layer_factories.h"
#include "layers/support/fused_activation.h"

namespace ncnn {

int Convolution::loadParam(const ParamDict& pd) {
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
  std::string why;
  inputs_per_group_ = inputsPerGroup(num_output_, group_, weight_data_size_, win_, &why);
  if (inputs_per_group_ == 0) return fail("%s", why.c_str());
  return 0;
}

int Convolution::loadModel(WeightReader& reader) {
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

// A 1x1 layer chains the 3x3 depthwise layer that reads its output: run
// band by band, the expanded channels stay in cache between the two
// instead of going to memory and back (see forwardChained).
bool Convolution::chainsInto(const Layer& next) const {
  const Convolution* dw = dynamic_cast<const Convolution*>(&next);
  return dw != nullptr && isPointwise() && group_ == 1 && dw->depthwise_ && dw->fastDepthwise() &&
         dw->pad_value_ == 0.f && dw->num_output_ == num_output_;
}

int Convolution::forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const {
  static const std::vector<const Layer*> kNone;
  return forwardFused(bottoms, tops, opt, kNone);
}

int Convolution::forwardFused(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                              const std::vector<const Layer*>& epi) const {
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

// This 1x1 layer and its epilogue `own`, then the depthwise layer `dw`
// and its epilogue `after`. Where the expanded output would not fit in
// cache, the depthwise output is made band by band: each band's input
// rows are computed into a scratch buffer of all channels, the rows that
// the next band shares are kept, and the depthwise kernel reads the band
// straight from there. Each value is computed once, by the same kernels
// and in the same order as without bands.
int Convolution::forwardChained(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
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
      dw.isa_->depthwise3x3(mid + plane * q, w, hi - lo, s, dw.win_.pad_left, lo - (y0 * s - pt), dst, out_w,
                            y1 - y0, k, bias, dw.act_, after_stage, q);
      if (!after_in_registers) applyEpilogue(after, dst, static_cast<size_t>(y1 - y0) * out_w, q);
    }
  }
  return 0;
}

// Null when `epi` has not that form. The coefficients are made on first use
// and kept while the same layers follow this one.
Convolution::Staged Convolution::stageEpilogue(const std::vector<const Layer*>& epi) const {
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

std::unique_ptr<Layer> createConvolution() { return std::make_unique<Convolution>(false); }
std::unique_ptr<Layer> createConvolutionDepthWise() { return std::make_unique<Convolution>(true); }

}  // namespace ncnn
