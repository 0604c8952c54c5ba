// AVX2 + FMA variant (x86-64 only; compiled with -mavx2 -mfma).

#define KERNEL_NS avx2
#define KERNEL_NAME "avx2"
#define KERNEL_VW 8
#define KERNEL_MR 4
#define KERNEL_NV 3
#include <immintrin.h>

#define KERNEL_SPLAT(x) _mm256_set1_ps(x)
#include "kernels/kernels_impl.h"
