// The sums of one GEMM tile on AArch64 (vf is four floats there, a row panel
// of A eight rows).
//
// Why a few lines of inline assembly: each k step is a column of A (two
// vectors, contiguous) times a row of B (up to three vectors, one plane
// stride from the previous row, or wherever the row table says). The
// multi-register loads with a post-index by a register, which advance both
// pointers for free, have no intrinsic form; the same loop in intrinsics
// compiles to an address add per B row and a few register moves per trip
// more. Every tile shape takes the same sums in the same order (bias
// first, then k = 0, 1, ..., each product fused into the sum), so a value
// does not depend on the tile it falls in.
//
// Registers: v0, v1 A's column (rows 0-3, 4-7); v2..v4 B's row; the sums
// wherever the compiler puts them. x9 A, x10 B, x11 and x12 the trips of
// eight steps and the single steps left, x13..x15 the row table's walk.

#ifndef PELLUCOR_NN_KERNELS_ARM_GEMM_TILE_H_
#define PELLUCOR_NN_KERNELS_ARM_GEMM_TILE_H_

#include "kernels/panel_shape.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

#if defined(__aarch64__) && defined(__GNUC__)
#define KERNEL_GEMM_TILE_NEON 1

// A's column: both vectors, or only rows 0-3 for a half panel (A keeps its
// stride of eight floats a step either way).
#define GEMM_NEON_A8 "ld1 {v0.4s, v1.4s}, [x9], #32\n\t"
#define GEMM_NEON_A4 "ldr q0, [x9], #32\n\t"
#define GEMM_NEON_BIAS8 "ld1 {v0.4s, v1.4s}, [%[bias]]\n\t"
#define GEMM_NEON_BIAS4 "ldr q0, [%[bias]]\n\t"

#define GEMM_NEON_REGS1 "{v2.4s}"
#define GEMM_NEON_REGS2 "{v2.4s, v3.4s}"
#define GEMM_NEON_REGS3 "{v2.4s, v3.4s, v4.4s}"
// B's row: the next one a plane stride on, or at the row table's next offset
// (in floats) from B's base.
#define GEMM_NEON_B_STRIDE(nv) "ld1 " GEMM_NEON_REGS##nv ", [x10], %[walk]\n\t"
#define GEMM_NEON_B_TABLE(nv)     \
  "ldr x14, [x13], #8\n\t"        \
  "add x15, x10, x14, lsl #2\n\t" \
  "ld1 " GEMM_NEON_REGS##nv ", [x15]\n\t"

// Row r's multiply-adds: B's vectors times lane l of A's vector va.
#define GEMM_NEON_FMA1(r, va, l) "fmla %[c" #r "0].4s, v2.4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_FMA2(r, va, l) GEMM_NEON_FMA1(r, va, l) "fmla %[c" #r "1].4s, v3.4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_FMA3(r, va, l) GEMM_NEON_FMA2(r, va, l) "fmla %[c" #r "2].4s, v4.4s, " va ".s[" #l "]\n\t"
// Row r's sums all start at lane l of va, the bias.
#define GEMM_NEON_DUP1(r, va, l) "dup %[c" #r "0].4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_DUP2(r, va, l) GEMM_NEON_DUP1(r, va, l) "dup %[c" #r "1].4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_DUP3(r, va, l) GEMM_NEON_DUP2(r, va, l) "dup %[c" #r "2].4s, " va ".s[" #l "]\n\t"

#define GEMM_NEON_ROWS4(op) op(0, "v0", 0) op(1, "v0", 1) op(2, "v0", 2) op(3, "v0", 3)
#define GEMM_NEON_ROWS8(op) GEMM_NEON_ROWS4(op) op(4, "v1", 0) op(5, "v1", 1) op(6, "v1", 2) op(7, "v1", 3)

#define GEMM_NEON_SUM1(r) [c##r##0] "=w"(acc[r][0])
#define GEMM_NEON_SUM2(r) GEMM_NEON_SUM1(r), [c##r##1] "=w"(acc[r][1])
#define GEMM_NEON_SUM3(r) GEMM_NEON_SUM2(r), [c##r##2] "=w"(acc[r][2])
#define GEMM_NEON_SUMS4(nv) \
  GEMM_NEON_SUM##nv(0), GEMM_NEON_SUM##nv(1), GEMM_NEON_SUM##nv(2), GEMM_NEON_SUM##nv(3)
#define GEMM_NEON_SUMS8(nv) \
  GEMM_NEON_SUMS4(nv), GEMM_NEON_SUM##nv(4), GEMM_NEON_SUM##nv(5), GEMM_NEON_SUM##nv(6), GEMM_NEON_SUM##nv(7)

// The sums are the asm's only outputs: as in-out operands they would need
// more than GCC's 30, so they start inside, and the pointers are copied, not
// advanced. walk is B's row stride in bytes, or the row table.
// clang-format off
#define GEMM_NEON_STEP(rows, nv, form) GEMM_NEON_A##rows form(nv) GEMM_NEON_ROWS##rows(GEMM_NEON_FMA##nv)
#define GEMM_NEON_TILE(rows, nv, form)                                                               \
  __asm__(                                                                                           \
      "mov x9, %[a]\n\t"                                                                             \
      "mov x10, %[b]\n\t"                                                                            \
      "mov x13, %[walk]\n\t"                                                                         \
      "lsr x11, %[steps], #3\n\t"                                                                    \
      "and x12, %[steps], #7\n\t"                                                                    \
      GEMM_NEON_BIAS##rows                                                                           \
      GEMM_NEON_ROWS##rows(GEMM_NEON_DUP##nv)                                                        \
      "cbz x11, 2f\n\t"                                                                              \
      "1:\n\t"                                                                                       \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      "subs x11, x11, #1\n\t"                                                                        \
      "b.ne 1b\n\t"                                                                                  \
      "2:\n\t"                                                                                       \
      "cbz x12, 4f\n\t"                                                                              \
      "3:\n\t"                                                                                       \
      GEMM_NEON_STEP(rows, nv, form)                                                                 \
      "subs x12, x12, #1\n\t"                                                                        \
      "b.ne 3b\n\t"                                                                                  \
      "4:\n\t"                                                                                       \
      : GEMM_NEON_SUMS##rows(nv)                                                                     \
      : [a] "r"(a), [b] "r"(b), [walk] "r"(walk), [steps] "r"(steps), [bias] "r"(bias)               \
      : "x9", "x10", "x11", "x12", "x13", "x14", "x15", "v0", "v1", "v2", "v3", "v4", "memory", "cc")
// clang-format on

// The tile's sums: bias[r] (kRows floats) plus, for k = 0 .. k - 1 in
// order, A's k-th column (8 floats a step from a) times B's k-th row of
// kNV vectors (b plus k * bk floats, or b plus row_offsets[k]).
template <bool kRowTable, int kNV, int kRows>
__attribute__((always_inline)) inline void gemmTileNeon(const float* a, const float* b, size_t bk,
                                                        const size_t* row_offsets, int k, const float* bias,
                                                        vf (&acc)[kRows][kNV]) {
  static_assert(kRows == 4 || kRows == 8, "a whole or a half row panel");
  static_assert(kNV >= 1 && kNV <= 3, "up to three vectors of B");
  static_assert(MR == 8 && VW == 4, "row panels of eight rows, vectors of four floats");
  const long steps = k;
  const __UINTPTR_TYPE__ walk =
      kRowTable ? reinterpret_cast<__UINTPTR_TYPE__>(row_offsets) : bk * sizeof(float);
  // One asm statement per shape: the registers, loads and multiply-adds are spelled out.
#define GEMM_NEON_SHAPES(form)               \
  if constexpr (kRows == 8 && kNV == 3)      \
    GEMM_NEON_TILE(8, 3, form);              \
  else if constexpr (kRows == 8 && kNV == 2) \
    GEMM_NEON_TILE(8, 2, form);              \
  else if constexpr (kRows == 8)             \
    GEMM_NEON_TILE(8, 1, form);              \
  else if constexpr (kNV == 3)               \
    GEMM_NEON_TILE(4, 3, form);              \
  else if constexpr (kNV == 2)               \
    GEMM_NEON_TILE(4, 2, form);              \
  else                                       \
    GEMM_NEON_TILE(4, 1, form)
  if constexpr (kRowTable) {
    GEMM_NEON_SHAPES(GEMM_NEON_B_TABLE);
  } else {
    GEMM_NEON_SHAPES(GEMM_NEON_B_STRIDE);
  }
#undef GEMM_NEON_SHAPES
}

// A whole tile of eight rows and three vectors, finished and stored: the
// same sums as gemmTileNeon, then max(s, 0) with kRelu, each row stored
// with one three-register store at c + r * ldc. The sums live in v5..v28
// (row r in v(5 + 3r) .. v(7 + 3r)), so that each row's vectors are
// consecutive registers; as operands the compiler would place them anywhere
// and the row needs two stores and an address of its own.
// clang-format off
#define GEMM_NEON_ACC_0_0 "v5"
#define GEMM_NEON_ACC_0_1 "v6"
#define GEMM_NEON_ACC_0_2 "v7"
#define GEMM_NEON_ACC_1_0 "v8"
#define GEMM_NEON_ACC_1_1 "v9"
#define GEMM_NEON_ACC_1_2 "v10"
#define GEMM_NEON_ACC_2_0 "v11"
#define GEMM_NEON_ACC_2_1 "v12"
#define GEMM_NEON_ACC_2_2 "v13"
#define GEMM_NEON_ACC_3_0 "v14"
#define GEMM_NEON_ACC_3_1 "v15"
#define GEMM_NEON_ACC_3_2 "v16"
#define GEMM_NEON_ACC_4_0 "v17"
#define GEMM_NEON_ACC_4_1 "v18"
#define GEMM_NEON_ACC_4_2 "v19"
#define GEMM_NEON_ACC_5_0 "v20"
#define GEMM_NEON_ACC_5_1 "v21"
#define GEMM_NEON_ACC_5_2 "v22"
#define GEMM_NEON_ACC_6_0 "v23"
#define GEMM_NEON_ACC_6_1 "v24"
#define GEMM_NEON_ACC_6_2 "v25"
#define GEMM_NEON_ACC_7_0 "v26"
#define GEMM_NEON_ACC_7_1 "v27"
#define GEMM_NEON_ACC_7_2 "v28"
#define GEMM_NEON_XFMA(r, va, l)                                                   \
  "fmla " GEMM_NEON_ACC_##r##_0 ".4s, v2.4s, " va ".s[" #l "]\n\t"                 \
  "fmla " GEMM_NEON_ACC_##r##_1 ".4s, v3.4s, " va ".s[" #l "]\n\t"                 \
  "fmla " GEMM_NEON_ACC_##r##_2 ".4s, v4.4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_XDUP(r, va, l)                                                   \
  "dup " GEMM_NEON_ACC_##r##_0 ".4s, " va ".s[" #l "]\n\t"                         \
  "dup " GEMM_NEON_ACC_##r##_1 ".4s, " va ".s[" #l "]\n\t"                         \
  "dup " GEMM_NEON_ACC_##r##_2 ".4s, " va ".s[" #l "]\n\t"
#define GEMM_NEON_XRELU(r, va, l)                                                  \
  "fmaxnm " GEMM_NEON_ACC_##r##_0 ".4s, " GEMM_NEON_ACC_##r##_0 ".4s, v29.4s\n\t"  \
  "fmaxnm " GEMM_NEON_ACC_##r##_1 ".4s, " GEMM_NEON_ACC_##r##_1 ".4s, v29.4s\n\t"  \
  "fmaxnm " GEMM_NEON_ACC_##r##_2 ".4s, " GEMM_NEON_ACC_##r##_2 ".4s, v29.4s\n\t"
#define GEMM_NEON_XSTORE(r, va, l)                                                 \
  "st1 {" GEMM_NEON_ACC_##r##_0 ".4s, " GEMM_NEON_ACC_##r##_1 ".4s, "              \
  GEMM_NEON_ACC_##r##_2 ".4s}, [x16], %[ldc]\n\t"
#define GEMM_NEON_XSTEP(form) GEMM_NEON_A8 form(3) GEMM_NEON_ROWS8(GEMM_NEON_XFMA)
#define GEMM_NEON_XRELU_ALL GEMM_NEON_ROWS8(GEMM_NEON_XRELU)
#define GEMM_NEON_XTILE(form, finish)                                              \
  __asm__ volatile(                                                                \
      "mov x9, %[a]\n\t"                                                           \
      "mov x10, %[b]\n\t"                                                          \
      "mov x13, %[walk]\n\t"                                                       \
      "mov x16, %[c]\n\t"                                                          \
      "lsr x11, %[steps], #3\n\t"                                                  \
      "and x12, %[steps], #7\n\t"                                                  \
      GEMM_NEON_BIAS8                                                              \
      GEMM_NEON_ROWS8(GEMM_NEON_XDUP)                                              \
      "cbz x11, 2f\n\t"                                                            \
      "1:\n\t"                                                                     \
      GEMM_NEON_XSTEP(form) GEMM_NEON_XSTEP(form)                                  \
      GEMM_NEON_XSTEP(form) GEMM_NEON_XSTEP(form)                                  \
      GEMM_NEON_XSTEP(form) GEMM_NEON_XSTEP(form)                                  \
      GEMM_NEON_XSTEP(form) GEMM_NEON_XSTEP(form)                                  \
      "subs x11, x11, #1\n\t"                                                      \
      "b.ne 1b\n\t"                                                                \
      "2:\n\t"                                                                     \
      "cbz x12, 4f\n\t"                                                            \
      "3:\n\t"                                                                     \
      GEMM_NEON_XSTEP(form)                                                        \
      "subs x12, x12, #1\n\t"                                                      \
      "b.ne 3b\n\t"                                                                \
      "4:\n\t"                                                                     \
      finish                                                                       \
      GEMM_NEON_ROWS8(GEMM_NEON_XSTORE)                                            \
      :                                                                            \
      : [a] "r"(a), [b] "r"(b), [walk] "r"(walk), [steps] "r"(steps), [bias] "r"(bias), \
        [c] "r"(c), [ldc] "r"(ldc_bytes)                                           \
      : "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "v0", "v1", "v2", "v3", "v4", \
        "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", \
        "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", \
        "memory", "cc")
// clang-format on

template <bool kRowTable, bool kRelu>
__attribute__((always_inline)) inline void gemmWholeTileNeon(const float* a, const float* b, size_t bk,
                                                             const size_t* row_offsets, int k,
                                                             const float* bias, float* c, size_t ldc) {
  static_assert(MR == 8 && VW == 4, "row panels of eight rows, vectors of four floats");
  const long steps = k;
  const __UINTPTR_TYPE__ walk =
      kRowTable ? reinterpret_cast<__UINTPTR_TYPE__>(row_offsets) : bk * sizeof(float);
  const size_t ldc_bytes = ldc * sizeof(float);
  if constexpr (kRowTable && kRelu) {
    GEMM_NEON_XTILE(GEMM_NEON_B_TABLE, "movi v29.4s, #0\n\t" GEMM_NEON_XRELU_ALL);
  } else if constexpr (kRowTable) {
    GEMM_NEON_XTILE(GEMM_NEON_B_TABLE, "");
  } else if constexpr (kRelu) {
    GEMM_NEON_XTILE(GEMM_NEON_B_STRIDE, "movi v29.4s, #0\n\t" GEMM_NEON_XRELU_ALL);
  } else {
    GEMM_NEON_XTILE(GEMM_NEON_B_STRIDE, "");
  }
}

#undef GEMM_NEON_XTILE
#undef GEMM_NEON_XRELU_ALL
#undef GEMM_NEON_XSTEP
#undef GEMM_NEON_XSTORE
#undef GEMM_NEON_XRELU
#undef GEMM_NEON_XDUP
#undef GEMM_NEON_XFMA
#undef GEMM_NEON_ACC_0_0
#undef GEMM_NEON_ACC_0_1
#undef GEMM_NEON_ACC_0_2
#undef GEMM_NEON_ACC_1_0
#undef GEMM_NEON_ACC_1_1
#undef GEMM_NEON_ACC_1_2
#undef GEMM_NEON_ACC_2_0
#undef GEMM_NEON_ACC_2_1
#undef GEMM_NEON_ACC_2_2
#undef GEMM_NEON_ACC_3_0
#undef GEMM_NEON_ACC_3_1
#undef GEMM_NEON_ACC_3_2
#undef GEMM_NEON_ACC_4_0
#undef GEMM_NEON_ACC_4_1
#undef GEMM_NEON_ACC_4_2
#undef GEMM_NEON_ACC_5_0
#undef GEMM_NEON_ACC_5_1
#undef GEMM_NEON_ACC_5_2
#undef GEMM_NEON_ACC_6_0
#undef GEMM_NEON_ACC_6_1
#undef GEMM_NEON_ACC_6_2
#undef GEMM_NEON_ACC_7_0
#undef GEMM_NEON_ACC_7_1
#undef GEMM_NEON_ACC_7_2
#undef GEMM_NEON_TILE
#undef GEMM_NEON_STEP
#undef GEMM_NEON_SUMS8
#undef GEMM_NEON_SUMS4
#undef GEMM_NEON_SUM3
#undef GEMM_NEON_SUM2
#undef GEMM_NEON_SUM1
#undef GEMM_NEON_ROWS8
#undef GEMM_NEON_ROWS4
#undef GEMM_NEON_DUP3
#undef GEMM_NEON_DUP2
#undef GEMM_NEON_DUP1
#undef GEMM_NEON_FMA3
#undef GEMM_NEON_FMA2
#undef GEMM_NEON_FMA1
#undef GEMM_NEON_B_TABLE
#undef GEMM_NEON_B_STRIDE
#undef GEMM_NEON_REGS3
#undef GEMM_NEON_REGS2
#undef GEMM_NEON_REGS1
#undef GEMM_NEON_BIAS4
#undef GEMM_NEON_BIAS8
#undef GEMM_NEON_A4
#undef GEMM_NEON_A8

#endif

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_ARM_GEMM_TILE_H_
