// Fused activations of Convolution, ConvolutionDepthWise,
// DeconvolutionDepthWise and InnerProduct (activation_type 0..6).
//
// Internal linkage only: this header is also compiled into the
// instruction-set specific kernel units, which must not share inline
// definitions with the rest of the program.

#ifndef PELLUCOR_NN_KERNELS_ACTIVATION_H_
#define PELLUCOR_NN_KERNELS_ACTIVATION_H_

#include <math.h>

namespace ncnn {
namespace kernels {

struct Activation {
  int type = 0;
  float p0 = 0.f;
  float p1 = 0.f;
};

static inline float activate(const Activation& act, float x) {
  switch (act.type) {
    case 1:
      return x > 0.f ? x : 0.f;
    case 2:
      return x > 0.f ? x : x * act.p0;
    case 3:
      return x < act.p0 ? act.p0 : (x > act.p1 ? act.p1 : x);
    case 4: {
      float v = x < -88.3762626647949f ? -88.3762626647949f : (x > 88.3762626647949f ? 88.3762626647949f : x);
      return 1.f / (1.f + expf(-v));
    }
    case 5:
      return x * tanhf(log1pf(expf(x)));
    case 6: {
      float alpha = act.p0;
      float beta = act.p1;
      float lower = -beta / alpha;
      float upper = 1.f / alpha + lower;
      if (x < lower) return 0.f;
      if (x > upper) return x;
      return x * (x * alpha + beta);
    }
    default:
      return x;
  }
}

}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ACTIVATION_H_
