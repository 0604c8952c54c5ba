// The AArch64 variant: NEON's four-float vectors, with the multi-register
// loads, multiply-adds by lane and NaN-ignoring maximum and minimum that
// only its intrinsics name.

#define KERNEL_NS neon
#define KERNEL_NAME "neon"
#define KERNEL_VW 4
#define KERNEL_MR 8
#define KERNEL_NV 3
#define KERNEL_LANE_FMA
#define KERNEL_DEPTHWISE_NEON
#define KERNEL_CONV3X3S2_NEON
#include <arm_neon.h>
#define KERNEL_SPLAT(x) vdupq_n_f32(x)
#define KERNEL_FMADD(a, b, c) vfmaq_f32((float32x4_t)(c), (float32x4_t)(a), (float32x4_t)(b))
#define KERNEL_MAX(a, b) vmaxq_f32((float32x4_t)(a), (float32x4_t)(b))
#define KERNEL_MIN(a, b) vminq_f32((float32x4_t)(a), (float32x4_t)(b))
// maxNum and minNum: one instruction where a comparison and a select take two.
#define KERNEL_MAX_NUMBER(s, b) vmaxnmq_f32((float32x4_t)(s), (float32x4_t)(b))
#define KERNEL_MIN_NUMBER(s, b) vminnmq_f32((float32x4_t)(s), (float32x4_t)(b))
// Runs of 2 to 4 vectors in one load (LD1 of several registers).
#define KERNEL_LOAD_RUN(n, p, out)                               \
  do {                                                           \
    if constexpr ((n) == 2) {                                    \
      const float32x4x2_t t_ = vld1q_f32_x2(p);                  \
      for (int i_ = 0; i_ < 2; i_++) (out)[i_] = (vf)t_.val[i_]; \
    } else if constexpr ((n) == 3) {                             \
      const float32x4x3_t t_ = vld1q_f32_x3(p);                  \
      for (int i_ = 0; i_ < 3; i_++) (out)[i_] = (vf)t_.val[i_]; \
    } else {                                                     \
      const float32x4x4_t t_ = vld1q_f32_x4(p);                  \
      for (int i_ = 0; i_ < 4; i_++) (out)[i_] = (vf)t_.val[i_]; \
    }                                                            \
  } while (0)
#define KERNEL_FMA_LANE(acc, a, v, lane) \
  ((vf)vfmaq_laneq_f32((float32x4_t)(acc), (float32x4_t)(a), (float32x4_t)(v), (lane)))
#define KERNEL_EVEN_LANES 0, 2, 4, 6
#define KERNEL_ODD_LANES 1, 3, 5, 7
#define KERNEL_ZIP_LOW_LANES 0, 4, 1, 5
#define KERNEL_ZIP_HIGH_LANES 2, 6, 3, 7
// Four-float products: Winograd's transforms cost less than the
// multiplications they save.
#define KERNEL_WINOGRAD
#define KERNEL_BACK_LANES 3, 4, 5, 6
#define KERNEL_AHEAD_LANES 1, 2, 3, 4
#include "kernels/variant.h"
