// Values and pointers the compiler must not reason about across a point of
// the AArch64 kernels' loops.

#ifndef PELLUCOR_NN_KERNELS_ARM_OPAQUE_H_
#define PELLUCOR_NN_KERNELS_ARM_OPAQUE_H_

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

// Hides from the compiler what it knows of a value, at the point of the
// call, with an empty asm statement. Inside a loop: the weights then stay
// three vectors multiplied by lane (known to be loop-invariant, their lanes
// are broadcast into nine registers before the loop, and the sums spill),
// and each row pointer stays a pointer of its own that its load moves on
// (related ones become one index and an addition per load).
template <typename T>
inline __attribute__((always_inline)) void opaqueVector(T& v) {
  __asm__("" : "+w"(v));
}
inline __attribute__((always_inline)) void opaquePointer(const float*& p) { __asm__("" : "+r"(p)); }
inline __attribute__((always_inline)) void opaquePointer(float*& p) { __asm__("" : "+r"(p)); }

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_OPAQUE_H_
