// The GEMM's panel shape of a variant: MR rows of A, NV vectors (NR
// floats) of B.

#ifndef PELLUCOR_NN_KERNELS_PANEL_SHAPE_H_
#define PELLUCOR_NN_KERNELS_PANEL_SHAPE_H_

#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

constexpr int MR = KERNEL_MR;
constexpr int NV = KERNEL_NV;
constexpr int NR = VW * NV;

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_PANEL_SHAPE_H_
