// The body of one kernel variant, its dispatch table (Isa) filled from the
// families below. The including unit (x86/*.cpp, arm/neon.cpp, generic.cpp)
// defines KERNEL_NS (its own namespace), KERNEL_NAME, KERNEL_VW (floats per
// vector), KERNEL_MR (rows per A panel) and KERNEL_NV (vectors per B panel),
// and may name its own instructions for the vector vocabulary (vector.h) and
// the instruction-set specific kernels it has (KERNEL_LANE_FMA,
// KERNEL_DEPTHWISE_NEON, KERNEL_CONV3X3S2_NEON; KERNEL_WINOGRAD where
// Winograd's four-float transforms pay against its products).

#ifndef KERNEL_NS
#error "KERNEL_NS must be defined"
#endif

#include "kernels/conv3x3s2.h"
#include "kernels/deconv4x4s2.h"
#include "kernels/depthwise.h"
#include "kernels/dot.h"
#include "kernels/gemm.h"
#include "kernels/kernels.h"
#include "kernels/max_pool.h"
#include "kernels/scale_shift.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {

#if defined(KERNEL_WINOGRAD)
constexpr bool kWinograd = true;
#else
constexpr bool kWinograd = false;
#endif
#if defined(KERNEL_CONV3X3S2_NEON)
constexpr bool kConv3x3s2Pays = true;
#else
constexpr bool kConv3x3s2Pays = false;
#endif

const Isa& table() {
  static const Isa isa = {
      KERNEL_NAME,       // name
      MR,                // mr
      NR,                // nr
      NV > 1 ? VW : NR,  // narrow_nr
      packA,             // pack_a
      gemmPanel,         // gemm_panel
      gemmPanelRows,     // gemm_panel_rows
      CMR,               // column_mr
      packAColumns,      // pack_a_columns
      gemmColumns,       // gemm_columns
      gemvPacked,        // gemv_packed
      depthwise3x3,      // depthwise3x3
      deconv4x4s2,       // deconv4x4s2
      maxPool2x2Row,     // max_pool_2x2_row
      dot,               // dot
      dot4,              // dot4
      fcBlock,           // fc_block
      scaleShift,        // scale_shift
      conv3x3s2Block,    // conv3x3s2_block
      packConv3x3s2,     // pack_conv3x3s2
      conv3x3s2,         // conv3x3s2
      kConv3x3s2Pays,    // conv3x3s2_pays
      kWinograd,         // winograd
  };
  return isa;
}

}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn
