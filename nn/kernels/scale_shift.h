// data[i] = fma(data[i], scale, shift) (Isa::scale_shift).

#ifndef PELLUCOR_NN_KERNELS_SCALE_SHIFT_H_
#define PELLUCOR_NN_KERNELS_SCALE_SHIFT_H_

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

void scaleShift(float* data, size_t n, float scale, float shift) {
  for (size_t i = 0; i < n; i++) data[i] = __builtin_fmaf(data[i], scale, shift);
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_SCALE_SHIFT_H_
