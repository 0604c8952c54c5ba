// The variant of targets without units of their own: four-float vectors of
// the compiler's vector extension, lane-by-lane code for every operation a
// unit would name.

#define KERNEL_NS generic
#define KERNEL_NAME "generic"
#define KERNEL_VW 4
#define KERNEL_MR 4
#define KERNEL_NV 3
#define KERNEL_EVEN_LANES 0, 2, 4, 6
#define KERNEL_ODD_LANES 1, 3, 5, 7
#define KERNEL_ZIP_LOW_LANES 0, 4, 1, 5
#define KERNEL_ZIP_HIGH_LANES 2, 6, 3, 7
#define KERNEL_WINOGRAD
#define KERNEL_BACK_LANES 3, 4, 5, 6
#define KERNEL_AHEAD_LANES 1, 2, 3, 4
#include "kernels/variant.h"
