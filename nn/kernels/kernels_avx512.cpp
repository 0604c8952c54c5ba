// AVX-512F variant (x86-64 only; compiled with -mavx512f -mfma).

#define KERNEL_NS avx512
#define KERNEL_NAME "avx512"
#define KERNEL_VW 16
#define KERNEL_MR 8
#define KERNEL_NV 2
#include <immintrin.h>

#define KERNEL_SPLAT(x) _mm512_set1_ps(x)
#include "kernels/kernels_impl.h"
