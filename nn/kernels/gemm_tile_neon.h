// The k loop of the GEMM's whole 8 x 12 tile on AArch64, included by
// kernels_impl.h inside the variant's namespace (vf is four floats there).
//
// Why a few lines of inline assembly: each k step is 24 multiply-adds and
// two loads, A's column (two vectors, contiguous) and B's row of twelve
// columns (three vectors, one plane stride from the previous row). The
// multi-register loads with a post-index by a register, which advance both
// pointers for free, have no intrinsic form, and GCC 12 spends an address
// add per B row and a few register moves per trip of the intrinsics loop:
// about 28 instructions a step where these take 26 and a quarter. The sums
// are the same multiply-adds in the same order as the C++ steps in
// tileSums (bias first, then k = 0, 1, ..., each product fused into the
// sum), so the two give the same bits and either may compute any tile.

#if defined(__aarch64__) && defined(__GNUC__)
#define KERNEL_GEMM_TILE_NEON 1

// Multiply-adds of row r of the tile: B's three vectors (v2..v4) times
// lane l of A's vector va.
#define GEMM_NEON_ROW(r, va, l)                           \
  "fmla %[c" #r "0].4s, v2.4s, " va ".s[" #l "]\n\t"    \
  "fmla %[c" #r "1].4s, v3.4s, " va ".s[" #l "]\n\t"    \
  "fmla %[c" #r "2].4s, v4.4s, " va ".s[" #l "]\n\t"

// One k step: A's column into v0 and v1 (rows 0-3 and 4-7), B's row into
// v2..v4; both pointers move on.
#define GEMM_NEON_STEP                                    \
  "ld1 {v0.4s, v1.4s}, [x9], #32\n\t"                   \
  "ld1 {v2.4s, v3.4s, v4.4s}, [x10], %[stride]\n\t"      \
  GEMM_NEON_ROW(0, "v0", 0) GEMM_NEON_ROW(1, "v0", 1)     \
  GEMM_NEON_ROW(2, "v0", 2) GEMM_NEON_ROW(3, "v0", 3)     \
  GEMM_NEON_ROW(4, "v1", 0) GEMM_NEON_ROW(5, "v1", 1)     \
  GEMM_NEON_ROW(6, "v1", 2) GEMM_NEON_ROW(7, "v1", 3)

// Row r's sums all start at lane l of va, the bias.
#define GEMM_NEON_INIT(r, va, l)                          \
  "dup %[c" #r "0].4s, " va ".s[" #l "]\n\t"            \
  "dup %[c" #r "1].4s, " va ".s[" #l "]\n\t"            \
  "dup %[c" #r "2].4s, " va ".s[" #l "]\n\t"

#define GEMM_NEON_SUMS(r) [c##r##0] "=w"(acc[r][0]), [c##r##1] "=w"(acc[r][1]), [c##r##2] "=w"(acc[r][2])

// The tile's sums: bias[r] plus, for k = 0 .. k - 1 in order, A's k-th column
// (from a, 8 floats a step) times B's k-th row (from b, 12 floats, rows bk
// floats apart). Eight steps a trip, then one at a time. The sums are the
// asm's only outputs: with them as in-out operands it would need more than
// GCC's 30, so they start inside, and the pointers are copied, not advanced.
__attribute__((always_inline)) inline void gemmTileNeon8x12(const float* a, const float* b, size_t bk, int k,
                                                            const float* bias, vf (&acc)[8][3]) {
  const size_t stride = bk * sizeof(float);
  const long steps = k;
  __asm__(
      "mov x9, %[a]\n\t"
      "mov x10, %[b]\n\t"
      "lsr x11, %[steps], #3\n\t"
      "and x12, %[steps], #7\n\t"
      "ld1 {v0.4s, v1.4s}, [%[bias]]\n\t"
      GEMM_NEON_INIT(0, "v0", 0) GEMM_NEON_INIT(1, "v0", 1)
      GEMM_NEON_INIT(2, "v0", 2) GEMM_NEON_INIT(3, "v0", 3)
      GEMM_NEON_INIT(4, "v1", 0) GEMM_NEON_INIT(5, "v1", 1)
      GEMM_NEON_INIT(6, "v1", 2) GEMM_NEON_INIT(7, "v1", 3)
      "cbz x11, 2f\n\t"
      "1:\n\t"
      GEMM_NEON_STEP GEMM_NEON_STEP GEMM_NEON_STEP GEMM_NEON_STEP
      GEMM_NEON_STEP GEMM_NEON_STEP GEMM_NEON_STEP GEMM_NEON_STEP
      "subs x11, x11, #1\n\t"
      "b.ne 1b\n\t"
      "2:\n\t"
      "cbz x12, 4f\n\t"
      "3:\n\t"
      GEMM_NEON_STEP
      "subs x12, x12, #1\n\t"
      "b.ne 3b\n\t"
      "4:\n\t"
      : GEMM_NEON_SUMS(0), GEMM_NEON_SUMS(1), GEMM_NEON_SUMS(2), GEMM_NEON_SUMS(3), GEMM_NEON_SUMS(4),
        GEMM_NEON_SUMS(5), GEMM_NEON_SUMS(6), GEMM_NEON_SUMS(7)
      : [a] "r"(a), [b] "r"(b), [stride] "r"(stride), [steps] "r"(steps), [bias] "r"(bias)
      : "x9", "x10", "x11", "x12", "v0", "v1", "v2", "v3", "v4", "memory", "cc");
}

#undef GEMM_NEON_SUMS
#undef GEMM_NEON_INIT
#undef GEMM_NEON_STEP
#undef GEMM_NEON_ROW

#endif
