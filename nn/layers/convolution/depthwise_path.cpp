// Convolution's depthwise path: one input and one output channel per group,
// the 3x3 stride-1 and stride-2 kernel where it applies and a direct loop
// otherwise.

#include <vector>

#include "layers/convolution/convolution.h"
#include "layers/support/fused_activation.h"
#include "layers/support/parallel.h"
#include "layers/support/phase_split.h"
#include "thread_team.h"

namespace ncnn {

int Convolution::forwardDepthwise(const Mat& in, Mat& out, const Option& opt,
                                  const std::vector<const Layer*>& epi,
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
              const float* row = src + static_cast<size_t>(y * win_.stride_h + ky * win_.dilation_h) * src_w;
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

}  // namespace ncnn
