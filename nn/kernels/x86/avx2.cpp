// AVX2 + FMA variant (x86-64 only; compiled with -mavx2 -mfma).

#define KERNEL_NS avx2
#define KERNEL_NAME "avx2"
#define KERNEL_VW 8
#define KERNEL_MR 4
#define KERNEL_NV 3
// Winograd's transforms run on four floats; against eight-float products
// they still pay on the layers whose shape passes Winograd43::pays (against
// the sixteen-float products of the AVX-512 variant they do not).
#define KERNEL_WINOGRAD
#include <immintrin.h>

#define KERNEL_SPLAT(x) _mm256_set1_ps(x)
#define KERNEL_FMADD(a, b, c) _mm256_fmadd_ps((__m256)(a), (__m256)(b), (__m256)(c))
// Lane j is on when lo <= j < hi.
#define KERNEL_LANE_MASK(lo, hi)                                                                            \
  _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), \
                      _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)))
#define KERNEL_LOAD_LANES(p, lo, hi) ((vf)_mm256_maskload_ps((p), KERNEL_LANE_MASK(lo, hi)))
#define KERNEL_STORE_LANES(p, v, n) _mm256_maskstore_ps((p), KERNEL_LANE_MASK(0, n), (__m256)(v))
#define KERNEL_EVEN_LANES 0, 2, 4, 6, 8, 10, 12, 14
#define KERNEL_ODD_LANES 1, 3, 5, 7, 9, 11, 13, 15
#define KERNEL_ZIP_LOW_LANES 0, 8, 1, 9, 2, 10, 3, 11
#define KERNEL_ZIP_HIGH_LANES 4, 12, 5, 13, 6, 14, 7, 15
#define KERNEL_BACK_LANES 7, 8, 9, 10, 11, 12, 13, 14
#define KERNEL_AHEAD_LANES 1, 2, 3, 4, 5, 6, 7, 8
#include "kernels/variant.h"
