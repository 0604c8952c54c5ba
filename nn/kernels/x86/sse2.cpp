// The x86-64 baseline variant: SSE2's four-float vectors, which every
// x86-64 CPU has.

#define KERNEL_NS sse2
#define KERNEL_NAME "sse2"
#define KERNEL_VW 4
#define KERNEL_MR 4
#define KERNEL_NV 3
#include <xmmintrin.h>
#define KERNEL_SPLAT(x) _mm_set1_ps(x)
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
