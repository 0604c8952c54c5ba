// DeconvolutionDepthWise: grouped transposed convolution in scatter form
// (kernel not flipped). Each input value adds value * kernel into a full
// output plane that starts at the bias; the activation follows, then the
// pads are cut from the full plane.

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/fused_activation.h"
#include "layers/support/parallel.h"
#include "layers/support/window_params.h"
#include "thread_team.h"

namespace ncnn {

namespace {

class DeconvolutionDepthWise : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    num_output_ = pd.getInt(0, 0);
    win_ = readWindow(pd, kConvolutionWindow);
    output_pad_right_ = pd.getInt(18, 0);
    // With key 19 absent, the bottom output pad takes the right one's value.
    output_pad_bottom_ = pd.getInt(19, output_pad_right_);
    bias_term_ = pd.getInt(5, 0);
    weight_data_size_ = pd.getInt(6, 0);
    group_ = pd.getInt(7, 1);
    if (pd.getInt(20, 0) != 0 || pd.getInt(21, 0) != 0) return fail("fixed output sizes are not supported");
    if (pd.getInt(28, 0) != 0) return fail("weights from extra inputs are not supported");
    if (!readActivation(pd, &act_)) return fail("unsupported activation %d or missing parameters", act_.type);
    // The 1024 bounds keep dilation * (kernel - 1) + 1 at most 1047553, so the extent sums in
    // forward stay within int.
    if (num_output_ <= 0 || win_.kernel_w <= 0 || win_.kernel_h <= 0 || win_.dilation_w <= 0 ||
        win_.dilation_h <= 0 || win_.stride_w <= 0 || win_.stride_h <= 0 || win_.kernel_w > 1024 ||
        win_.kernel_h > 1024 || win_.stride_w > 1024 || win_.stride_h > 1024 || win_.dilation_w > 1024 ||
        win_.dilation_h > 1024)
      return fail("output count, kernel, dilation and stride must be positive");
    if (win_.pad_left < 0 || win_.pad_right < 0 || win_.pad_top < 0 || win_.pad_bottom < 0 ||
        output_pad_right_ < 0 || output_pad_bottom_ < 0)
      return fail("automatic or negative padding is not supported");
    std::string why;
    // inputsPerGroup returns 0 on failure and puts the reason in why.
    inputs_per_group_ = inputsPerGroup(num_output_, group_, weight_data_size_, win_, &why);
    if (inputs_per_group_ == 0) return fail("%s", why.c_str());
    return 0;
  }

  int loadModel(WeightReader& reader) override {
    // A nonzero reader result is a failure and becomes -1; the bias is read only when bias_term_
    // is set.
    if (reader.readTagged(weight_data_size_, &weight_)) return -1;
    if (bias_term_ && reader.readRaw(num_output_, &bias_)) return -1;
    // isa_ is set only here, and the 4x4 stride-2 path in forwardPhased calls through it, so
    // loadModel must run before forward.
    isa_ = &kernels::isa();
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& in = bottoms[0];
    if (in.dims != 3) return fail("needs a 3-D input, got %d dimensions", in.dims);
    if (in.c != inputs_per_group_ * group_)
      return fail("input has %d channels, the weights expect %d", in.c, inputs_per_group_ * group_);
    // Span covered by one dilated kernel, e.g. kernel 3 with dilation 2 gives 5.
    const int extent_w = win_.dilation_w * (win_.kernel_w - 1) + 1;
    const int extent_h = win_.dilation_h * (win_.kernel_h - 1) + 1;
    // long long keeps the product exact before the range check. Example: w 4, stride 2, extent 4,
    // output pad 0 gives full_w 10; pads of 1 and 1 leave out_w 8.
    const long long full_w = static_cast<long long>(in.w - 1) * win_.stride_w + extent_w + output_pad_right_;
    const long long full_h = static_cast<long long>(in.h - 1) * win_.stride_h + extent_h + output_pad_bottom_;
    const long long out_w = full_w - win_.pad_left - win_.pad_right;
    const long long out_h = full_h - win_.pad_top - win_.pad_bottom;
    // The 32768 cap keeps the casts to int below exact and bounds each thread's plane buffer.
    if (out_w <= 0 || out_h <= 0 || full_w > (1 << 15) || full_h > (1 << 15))
      return fail("output size %lldx%lld out of range", out_w, out_h);
    Mat& out = tops[0];
    out.create(static_cast<int>(out_w), static_cast<int>(out_h), num_output_);
    const int outputs_per_group = num_output_ / group_;
    const int maxk = win_.kernel_w * win_.kernel_h;
    const float* weights = weight_;
    const float* bias = bias_term_ ? static_cast<const float*>(bias_) : nullptr;
    const int fw = static_cast<int>(full_w), fh = static_cast<int>(full_h);
    // Exactly one input and one output per group with no dilation means output channel p reads
    // only input channel p, which the phased path needs.
    if (inputs_per_group_ == 1 && outputs_per_group == 1 && win_.dilation_w == 1 && win_.dilation_h == 1)
      return forwardPhased(in, out, fw, fh, opt);
    double work = static_cast<double>(in.w) * in.h * maxk * num_output_ * inputs_per_group_;
    int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(num_output_));
    // Each thread range owns one full-plane buffer and reuses it for every channel in its range.
    forEachRange(threads, num_output_, [&](int p_begin, int p_end) {
      std::vector<float> full(static_cast<size_t>(fw) * fh);
      for (int p = p_begin; p < p_end; p++) {
        // Example: 4 outputs per group and p = 6 give group 1, output 2 within it.
        const int g = p / outputs_per_group;
        const int o = p % outputs_per_group;
        // The plane is reset to the bias for every p, because the scatter below only adds.
        std::fill(full.begin(), full.end(), bias ? bias[p] : 0.f);
        for (int i = 0; i < inputs_per_group_; i++) {
          const int channel = g * inputs_per_group_ + i;
          const float* src = static_cast<const float*>(in.data) + in.cstep * channel;
          // Weights are laid out as group, then output in group, then input in group, then maxk
          // taps.
          const float* k = weights + static_cast<size_t>(maxk) *
                                         (static_cast<size_t>(g) * outputs_per_group * inputs_per_group_ +
                                          static_cast<size_t>(o) * inputs_per_group_ + i);
          for (int y = 0; y < in.h; y++) {
            for (int x = 0; x < in.w; x++) {
              const float v = src[static_cast<size_t>(y) * in.w + x];
              for (int ky = 0; ky < win_.kernel_h; ky++) {
                // Input (x, y) lands at full (y*stride_h + ky*dilation_h, x*stride_w +
                // kx*dilation_w); full_w and full_h were sized from the last input index plus the
                // extent, so this stays inside the plane.
                float* row = full.data() +
                             static_cast<size_t>(y * win_.stride_h + ky * win_.dilation_h) * fw +
                             x * win_.stride_w;
                for (int kx = 0; kx < win_.kernel_w; kx++)
                  row[kx * win_.dilation_w] += v * k[ky * win_.kernel_w + kx];
              }
            }
          }
        }
        float* dst = static_cast<float*>(out.data) + out.cstep * p;
        for (int y = 0; y < out.h; y++) {
          // Cropping starts pad_top rows and pad_left columns into the full plane; the activation
          // runs only now, after every input has added its share.
          const float* row = full.data() + static_cast<size_t>(y + win_.pad_top) * fw + win_.pad_left;
          for (int x = 0; x < out.w; x++)
            dst[static_cast<size_t>(y) * out.w + x] = kernels::activate(act_, row[x]);
        }
      }
    });
    return 0;
  }

 private:
  // Depthwise, undilated: each output phase (fy % stride, fx % stride) is a
  // small correlation of the zero-padded input with the taps of that phase,
  // full[Y*s + py][X*s + px] = sum over j, i of
  //   W[py + j*s][px + i*s] * in[Y - j][X - i],
  // which runs on contiguous rows instead of scattering single values.
  int forwardPhased(const Mat& in, Mat& out, int full_w, int full_h, const Option& opt) const {
    const int sw = win_.stride_w, sh = win_.stride_h;
    // ceil(kernel / stride) - 1; e.g. kernel 3, stride 2 gives 1, so a phase uses at most taps j =
    // 0 and 1.
    const int jy = (win_.kernel_h + sh - 1) / sh - 1;  // largest row tap index
    const int jx = (win_.kernel_w + sw - 1) / sw - 1;
    // One phase column per stride step, rounded up: full_w 10 with stride 2 gives 5.
    const int phase_w = (full_w + sw - 1) / sw;
    const int phase_h = (full_h + sh - 1) / sh;
    // Rows and columns read: Y - j + jy and X - i + jx over the phase extents.
    const int pad_w = std::max(phase_w, in.w) + jx + 1;
    const int pad_h = std::max(phase_h, in.h) + jy + 1;
    const float* weights = weight_;
    const float* bias = bias_term_ ? static_cast<const float*>(bias_) : nullptr;
    const int maxk = win_.kernel_w * win_.kernel_h;
    // A kernel exactly twice the stride gives each phase exactly taps j, i in {0, 1}.
    const bool two_by_two = win_.kernel_w == 2 * sw && win_.kernel_h == 2 * sh;
    constexpr int kSlack = kernels::kMaxVectorFloats;
    double work = static_cast<double>(in.w) * in.h * maxk * num_output_;
    int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(num_output_));
    // The vector kernel gets the bias, the pads and the activation, so it writes the cropped,
    // activated plane directly.
    if (two_by_two && sw == 2 && sh == 2) {
      // The common 4x4 kernel of stride 2: one vector kernel per plane.
      forEachRange(threads, num_output_, [&](int p_begin, int p_end) {
        for (int p = p_begin; p < p_end; p++)
          isa_->deconv4x4s2(static_cast<const float*>(in.data) + in.cstep * p, in.w, in.h,
                            weights + static_cast<size_t>(maxk) * p, bias ? bias[p] : 0.f, win_.pad_left,
                            win_.pad_top, static_cast<float*>(out.data) + out.cstep * p, out.w, out.h, act_);
      });
      return 0;
    }
    forEachRange(threads, num_output_, [&](int p_begin, int p_end) {
      // Slack after the plane keeps reads of the last columns in bounds.
      std::vector<float> padded(static_cast<size_t>(pad_w) * pad_h + 2 * kSlack, 0.f);
      // sw phase rows of phase_w values each, for one (py, Y) pair.
      std::vector<float> acc(static_cast<size_t>(phase_w) * sw);
      std::vector<float> full_row(static_cast<size_t>(phase_w + kSlack) * sw);
      for (int p = p_begin; p < p_end; p++) {
        const float* src = static_cast<const float*>(in.data) + in.cstep * p;
        // Each channel overwrites only the interior at offset (jy, jx); the border was zeroed once
        // per thread and stays zero.
        for (int y = 0; y < in.h; y++)
          std::copy(src + static_cast<size_t>(y) * in.w, src + static_cast<size_t>(y + 1) * in.w,
                    padded.data() + static_cast<size_t>(y + jy) * pad_w + jx);
        const float* k = weights + static_cast<size_t>(maxk) * p;
        float* dst = static_cast<float*>(out.data) + out.cstep * p;
        for (int py = 0; py < sh; py++) {
          for (int Y = 0; Y < phase_h; Y++) {
            // The full row is Y*sh + py; rows that the top or bottom pad cuts away are skipped
            // before any work is done on them.
            const int oy = Y * sh + py - win_.pad_top;
            if (oy < 0 || oy >= out.h) continue;
            for (int px = 0; px < sw; px++) {
              float* __restrict a = acc.data() + static_cast<size_t>(px) * phase_w;
              if (two_by_two) {
                // Kernel twice the stride: exactly 2 x 2 taps per phase,
                // summed in registers.
                const float* r0 = padded.data() + static_cast<size_t>(Y + jy) * pad_w + jx;
                // r1 is input row Y - 1 (tap j = 1), and the X - 1 reads are tap i = 1.
                const float* r1 = r0 - pad_w;
                const float w00 = k[py * win_.kernel_w + px], w01 = k[py * win_.kernel_w + px + sw];
                const float w10 = k[(py + sh) * win_.kernel_w + px],
                            w11 = k[(py + sh) * win_.kernel_w + px + sw];
                const float b0 = bias ? bias[p] : 0.f;
                for (int X = 0; X < phase_w; X++)
                  a[X] = b0 + w00 * r0[X] + w01 * r0[X - 1] + w10 * r1[X] + w11 * r1[X - 1];
                continue;
              }
              std::fill(a, a + phase_w, bias ? bias[p] : 0.f);
              // Taps of this phase are rows py + j*sh below kernel_h; e.g. kernel 3, stride 2: py
              // 0 uses j = 0, 1 (rows 0, 2) and py 1 uses j = 0 (row 1).
              for (int j = 0; py + j * sh < win_.kernel_h; j++) {
                // j never exceeds jy, so Y - j + jy is never negative.
                const float* row = padded.data() + static_cast<size_t>(Y - j + jy) * pad_w + jx;
                for (int i = 0; px + i * sw < win_.kernel_w; i++) {
                  const float wv = k[(py + j * sh) * win_.kernel_w + px + i * sw];
                  const float* __restrict r = row - i;
                  for (int X = 0; X < phase_w; X++) a[X] += wv * r[X];
                }
              }
            }
            // Type 1 is done as a clamp at 0 inline; the activation covers whole phase rows,
            // including columns the crop later drops.
            if (act_.type == 1) {
              for (float& v : acc) v = std::max(v, 0.f);
            } else if (act_.type != 0) {
              for (float& v : acc) v = kernels::activate(act_, v);
            }
            // Interleave the phases into the full row, then cut the pads.
            if (sw == 2) {
              const float* a0 = acc.data();
              const float* a1 = acc.data() + phase_w;
              for (int X = 0; X < phase_w; X++) {
                full_row[static_cast<size_t>(2 * X)] = a0[X];
                full_row[static_cast<size_t>(2 * X + 1)] = a1[X];
              }
            } else {
              for (int px = 0; px < sw; px++)
                for (int X = 0; X < phase_w; X++)
                  full_row[static_cast<size_t>(X * sw + px)] = acc[static_cast<size_t>(px) * phase_w + X];
            }
            // full_row holds phase_w * sw values, at least full_w, and pad_left + out.w never
            // exceeds full_w, so the copy stays inside it.
            std::copy(full_row.begin() + win_.pad_left, full_row.begin() + win_.pad_left + out.w,
                      dst + static_cast<size_t>(oy) * out.w);
          }
        }
      }
    });
    return 0;
  }

  int num_output_ = 0;
  Window win_;
  int output_pad_right_ = 0, output_pad_bottom_ = 0;
  // inputs_per_group_ is set by loadParam and is 0 until a successful load.
  int bias_term_ = 0, weight_data_size_ = 0, group_ = 1, inputs_per_group_ = 0;
  kernels::Activation act_;
  Mat weight_, bias_;
  const kernels::Isa* isa_ = nullptr;
};

}  // namespace

std::unique_ptr<Layer> createDeconvolutionDepthWise() { return std::make_unique<DeconvolutionDepthWise>(); }

}  // namespace ncnn
