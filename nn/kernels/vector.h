// The vector vocabulary of the kernels: vf holds KERNEL_VW floats, and the
// loads, stores, lane-wise operations and shuffles below compile to the
// variant's own instructions where its unit names them (the KERNEL_* macros
// of x86/*.cpp, arm/neon.cpp), to lane-by-lane code where it leaves one out.
// Everything has internal linkage inside the variant's namespace, and nothing
// from the C++ library is used, so units compiled for different instruction
// sets never share a definition.

#ifndef PELLUCOR_NN_KERNELS_VECTOR_H_
#define PELLUCOR_NN_KERNELS_VECTOR_H_

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

constexpr int VW = KERNEL_VW;

typedef float vf __attribute__((vector_size(VW * 4)));
typedef float vfu __attribute__((vector_size(VW * 4), aligned(4), may_alias));

inline vf load(const float* p) { return *reinterpret_cast<const vfu*>(p); }
inline void store(float* p, vf v) { *reinterpret_cast<vfu*>(p) = v; }
// Through the variant's broadcast where it has one: built lane by lane, the
// vector may be assembled in memory from scalar stores, and the wide load
// that follows stalls on them. ({} + x would need a real addition to turn -0
// into +0.)
inline vf splat(float x) {
#if defined(KERNEL_SPLAT)
  return (vf)KERNEL_SPLAT(x);
#else
  vf v = {};
  for (int i = 0; i < VW; i++) v[i] = x;
  return v;
#endif
}
// Through the variant's own instructions where it names them: the
// comparison compiles to a compare and a select there.
inline vf vmax(vf a, vf b) {
#if defined(KERNEL_MAX)
  return (vf)KERNEL_MAX(a, b);
#else
  return a > b ? a : b;
#endif
}
inline vf vmin(vf a, vf b) {
#if defined(KERNEL_MIN)
  return (vf)KERNEL_MIN(a, b);
#else
  return a < b ? a : b;
#endif
}

// vmax and vmin where the variant has an instruction that takes the other
// operand for a NaN: the same values, a NaN s giving b as there.
inline vf maxNumber(vf s, vf b) {
#if defined(KERNEL_MAX_NUMBER)
  return (vf)KERNEL_MAX_NUMBER(s, b);
#else
  return vmax(s, b);
#endif
}
inline vf minNumber(vf s, vf b) {
#if defined(KERNEL_MIN_NUMBER)
  return (vf)KERNEL_MIN_NUMBER(s, b);
#else
  return vmin(s, b);
#endif
}

// a * b + c, rounded once where the target fuses them. The row stage takes
// its multiply-adds through here: left to contraction, the same expression
// may be fused in some of the kernels that inline it and not in others, and
// a layer's values would change with the path its columns take (a narrow
// last panel, a band of rows), and with it across thread counts.
inline vf fusedMulAdd(vf a, vf b, vf c) {
#if defined(KERNEL_FMADD)
  return (vf)KERNEL_FMADD(a, b, c);
#else
  return a * b + c;
#endif
}

// Lanes j hold row[c + j] where 0 <= c + j < w and zero elsewhere; nothing
// outside [row, row + w) is read.
inline vf loadCols(const float* row, int c, int w) {
  if (c >= 0 && c + VW <= w) return load(row + c);
  const int lo = c < 0 ? -c : 0;
  const int hi = w - c < VW ? w - c : VW;
  if (hi <= lo) return splat(0.f);
#if defined(KERNEL_LOAD_LANES)
  // Masked-off lanes are never accessed, so the address may lie before row.
  const float* base = reinterpret_cast<const float*>(reinterpret_cast<__UINTPTR_TYPE__>(row) +
                                                     static_cast<__INTPTR_TYPE__>(c) * 4);
  return KERNEL_LOAD_LANES(base, lo, hi);
#else
#if KERNEL_VW == 4
  // A row's last few floats (the common case at a row's end): its last
  // whole vector, moved down by constant shuffles.
  if (lo == 0 && w >= VW) {
    const vf t = load(row + w - VW), z = splat(0.f);
    if (hi == 1) return __builtin_shufflevector(t, z, 3, 4, 4, 4);
    if (hi == 2) return __builtin_shufflevector(t, z, 2, 3, 4, 4);
    return __builtin_shufflevector(t, z, 1, 2, 3, 4);
  }
#endif
  vf v = splat(0.f);
  for (int j = lo; j < hi; j++) v[j] = row[c + j];
  return v;
#endif
}

// Stores lanes [0, n) of v, n < VW.
inline void storeFirst(float* p, vf v, int n) {
#if defined(KERNEL_STORE_LANES)
  KERNEL_STORE_LANES(p, v, n);
#elif KERNEL_VW == 4
  typedef float v2u __attribute__((vector_size(8), aligned(4), may_alias));
  if (n >= 2) *reinterpret_cast<v2u*>(p) = __builtin_shufflevector(v, v, 0, 1);
  if (n == 1)
    p[0] = v[0];
  else if (n == 3)
    p[2] = v[2];
#else
  for (int j = 0; j < n; j++) p[j] = v[j];
#endif
}

// N consecutive vectors from p, through the variant's multi-register load
// where it has one (one instruction for up to four vectors).
template <int N>
__attribute__((always_inline)) inline void loadRun(const float* p, vf* out) {
#if defined(KERNEL_LOAD_RUN)
  if constexpr (N >= 2 && N <= 4) {
    KERNEL_LOAD_RUN(N, p, out);
    return;
  }
#endif
#pragma GCC unroll 4
  for (int i = 0; i < N; i++) out[i] = load(p + i * VW);
}

// Even and odd lanes of the 2 * VW floats a, b.
inline vf evenLanes(vf a, vf b) {
#if defined(KERNEL_EVEN_LANES)
  return __builtin_shufflevector(a, b, KERNEL_EVEN_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = 2 * j < VW ? a[2 * j] : b[2 * j - VW];
  return r;
#endif
}

inline vf oddLanes(vf a, vf b) {
#if defined(KERNEL_ODD_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ODD_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = 2 * j + 1 < VW ? a[2 * j + 1] : b[2 * j + 1 - VW];
  return r;
#endif
}

// Lanes VW - 1 .. 2 VW - 2 (back) and 1 .. VW (ahead) of the 2 * VW floats
// a, b: the vector one position before b, and the one after a.
inline vf backLanes(vf a, vf b) {
#if defined(KERNEL_BACK)
  return (vf)KERNEL_BACK(a, b);
#elif defined(KERNEL_BACK_LANES)
  return __builtin_shufflevector(a, b, KERNEL_BACK_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j == 0 ? a[VW - 1] : b[j - 1];
  return r;
#endif
}

inline vf aheadLanes(vf a, vf b) {
#if defined(KERNEL_AHEAD)
  return (vf)KERNEL_AHEAD(a, b);
#elif defined(KERNEL_AHEAD_LANES)
  return __builtin_shufflevector(a, b, KERNEL_AHEAD_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j + 1 < VW ? a[j + 1] : b[0];
  return r;
#endif
}

// Lanes 0 .. VW/2 - 1 (low) or VW/2 .. VW - 1 (high) of a and b,
// interleaved: a0 b0 a1 b1 ...
inline vf zipLow(vf a, vf b) {
#if defined(KERNEL_ZIP_LOW_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ZIP_LOW_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j % 2 ? b[j / 2] : a[j / 2];
  return r;
#endif
}

inline vf zipHigh(vf a, vf b) {
#if defined(KERNEL_ZIP_HIGH_LANES)
  return __builtin_shufflevector(a, b, KERNEL_ZIP_HIGH_LANES);
#else
  vf r;
  for (int j = 0; j < VW; j++) r[j] = j % 2 ? b[VW / 2 + j / 2] : a[VW / 2 + j / 2];
  return r;
#endif
}

// Stores the first `count` (at most 2 VW) floats of zip(a, b).
inline void storeZipped(float* out, vf a, vf b, int count) {
  if (count >= 2 * VW) {
    store(out, zipLow(a, b));
    store(out + VW, zipHigh(a, b));
  } else if (count < VW) {
    storeFirst(out, zipLow(a, b), count);
  } else {
    store(out, zipLow(a, b));
    if (count > VW) storeFirst(out + VW, zipHigh(a, b), count - VW);
  }
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_VECTOR_H_
