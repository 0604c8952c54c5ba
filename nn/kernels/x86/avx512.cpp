// AVX-512F variant (x86-64 only; compiled with -mavx512f -mfma).

#define KERNEL_NS avx512
#define KERNEL_NAME "avx512"
// With sixteen floats per vector and two vectors per B panel, NR is 32 and narrow_nr is 16.
// KERNEL_WINOGRAD stays undefined, so the table's winograd flag is false.
#define KERNEL_VW 16
#define KERNEL_MR 8
#define KERNEL_NV 2
#include <immintrin.h>

#define KERNEL_SPLAT(x) _mm512_set1_ps(x)
#define KERNEL_FMADD(a, b, c) _mm512_fmadd_ps((__m512)(a), (__m512)(b), (__m512)(c))
// The mask sets bits lo to hi - 1. For lo 2 and hi 5, 0b11111 & ~0b11 gives 0b11100, which is
// lanes 2 to 4.
#define KERNEL_LOAD_LANES(p, lo, hi) \
  ((vf)_mm512_maskz_loadu_ps((__mmask16)(((1u << (hi)) - 1u) & ~((1u << (lo)) - 1u)), (p)))
#define KERNEL_STORE_LANES(p, v, n) _mm512_mask_storeu_ps((p), (__mmask16)((1u << (n)) - 1u), (__m512)(v))
#define KERNEL_EVEN_LANES 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
#define KERNEL_ODD_LANES 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31
#define KERNEL_ZIP_LOW_LANES 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23
#define KERNEL_ZIP_HIGH_LANES 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31
// alignr shifts the b:a concatenation right by 15 lanes: lane 0 gets a[15] and the rest get
// b[0..14], as backLanes requires. Shifting by 1 gives a[1..15], b[0].
#define KERNEL_BACK(a, b) _mm512_maskz_alignr_epi32((__mmask16)-1, (__m512i)(b), (__m512i)(a), 15)
#define KERNEL_AHEAD(a, b) _mm512_maskz_alignr_epi32((__mmask16)-1, (__m512i)(b), (__m512i)(a), 1)
#include "kernels/variant.h"
