// The layers' vector vocabulary (the kernels have their own, kernels/vector.h):
// four-float vectors, and the element-wise loops of the stand-alone layers, four
// of them a trip: on an in-order core a loop's own counter, compare and
// branch would otherwise cost as much as its one operation per vector. The
// last few values go through the same vector operation, so every value of a
// run is computed the same way wherever it lies.
//
// The operations are those the convolution kernels apply to an epilogue in
// registers (kernels/epilogue.h: an affine layer as one multiply-add, a
// rectifier as max(x, 0) + slope * min(x, 0)), so a layer gives the same
// values fused or on its own.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_VECTOR_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_VECTOR_H_

#include <cstddef>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ncnn {
namespace vec {

typedef float v4 __attribute__((vector_size(16)));
typedef float v4u __attribute__((vector_size(16), aligned(4), may_alias));

inline v4 load(const float* p) { return *reinterpret_cast<const v4u*>(p); }
inline void store(float* p, v4 v) { *reinterpret_cast<v4u*>(p) = v; }
inline v4 splat(float x) { return v4{x, x, x, x}; }

// One instruction each on AArch64; elsewhere the comparison the kernels
// use, which the compiler also turns into one.
inline v4 vmax(v4 a, v4 b) {
#if defined(__aarch64__)
  return vmaxq_f32(a, b);
#else
  return a > b ? a : b;
#endif
}
inline v4 vmin(v4 a, v4 b) {
#if defined(__aarch64__)
  return vminq_f32(a, b);
#else
  return a < b ? a : b;
#endif
}

// d[i] = s[i] for i < n, the two apart. On AArch64 by loads and stores of
// four registers, 64 bytes for four instructions with the loop's own, where
// the C library's loop takes ten for as many; elsewhere memcpy.
inline void copy(const float* s, float* d, size_t n) {
#if defined(__aarch64__)
  if (n < 4) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return;
  }
  const float *const end = s + n, *const end16 = s + n / 16 * 16;
  for (; s != end16; s += 16, d += 16) vst1q_f32_x4(d, vld1q_f32_x4(s));
  for (; end - s >= 4; s += 4, d += 4) store(d, load(s));
  // The last few floats by the vector that ends with them (n >= 4): its
  // first lanes are stored again, with the same values.
  if (s != end) store(d + (end - s) - 4, load(end - 4));
#else
  std::memcpy(d, s, n * sizeof(float));
#endif
}

// d[i] = op(s[i]) for i < n; d may be s.
template <typename Op>
inline void map(const float* s, float* d, size_t n, Op op) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v4 a0 = load(s + i), a1 = load(s + i + 4), a2 = load(s + i + 8), a3 = load(s + i + 12);
    store(d + i, op(a0));
    store(d + i + 4, op(a1));
    store(d + i + 8, op(a2));
    store(d + i + 12, op(a3));
  }
  for (; i + 4 <= n; i += 4) store(d + i, op(load(s + i)));
  for (; i < n; i++) d[i] = op(splat(s[i]))[0];
}

// d[i] = op(a[i], b[i]) for i < n; d may be a or b.
template <typename Op>
inline void map2(const float* a, const float* b, float* d, size_t n, Op op) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v4 a0 = load(a + i), a1 = load(a + i + 4), a2 = load(a + i + 8), a3 = load(a + i + 12);
    const v4 b0 = load(b + i), b1 = load(b + i + 4), b2 = load(b + i + 8), b3 = load(b + i + 12);
    store(d + i, op(a0, b0));
    store(d + i + 4, op(a1, b1));
    store(d + i + 8, op(a2, b2));
    store(d + i + 12, op(a3, b3));
  }
  for (; i + 4 <= n; i += 4) store(d + i, op(load(a + i), load(b + i)));
  for (; i < n; i++) d[i] = op(splat(a[i]), splat(b[i]))[0];
}

// The per-channel layers' operations.
inline void affine(const float* s, float* d, size_t n, float mul, float add) {
  const v4 m = splat(mul), a = splat(add);
  map(s, d, n, [m, a](v4 x) { return m * x + a; });
}
inline void rectify(const float* s, float* d, size_t n, float slope) {
  const v4 k = splat(slope), z = splat(0.f);
  map(s, d, n, [k, z](v4 x) { return vmax(x, z) + k * vmin(x, z); });
}
inline void relu(const float* s, float* d, size_t n) {
  const v4 z = splat(0.f);
  map(s, d, n, [z](v4 x) { return vmax(x, z); });
}

}  // namespace vec
}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_VECTOR_H_
