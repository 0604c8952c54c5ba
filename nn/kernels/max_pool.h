// Rows of a 2x2 stride-2 max pooling (Isa::max_pool_2x2_row).

#ifndef PELLUCOR_NN_KERNELS_MAX_POOL_H_
#define PELLUCOR_NN_KERNELS_MAX_POOL_H_

#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

void maxPool2x2Row(const float* r0, const float* r1, int in_w, float* out, int n) {
  int x = 0;
  for (; x + VW <= n; x += VW) {
    const vf m0 = vmax(load(r0 + 2 * x), load(r1 + 2 * x));
    const vf m1 = vmax(load(r0 + 2 * x + VW), load(r1 + 2 * x + VW));
    store(out + x, vmax(evenLanes(m0, m1), oddLanes(m0, m1)));
  }
  if (x < n) {
    // Columns past the row read as zero; they only reach lanes past n.
    const vf m0 = vmax(loadCols(r0, 2 * x, in_w), loadCols(r1, 2 * x, in_w));
    const vf m1 = vmax(loadCols(r0, 2 * x + VW, in_w), loadCols(r1, 2 * x + VW, in_w));
    storeFirst(out + x, vmax(evenLanes(m0, m1), oddLanes(m0, m1)), n - x);
  }
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_MAX_POOL_H_
