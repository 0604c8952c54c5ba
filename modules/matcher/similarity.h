// Dot products of two templates over n elements, shared by the pairwise similarity and the
// collection scans. Packed templates are read as signed 16-bit values summed in 32 bits.
#ifndef PELLUCOR_MATCHER_SIMILARITY_H_
#define PELLUCOR_MATCHER_SIMILARITY_H_

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace Pellucor {
namespace similarity {

// Packed templates live in float storage and are read through this type; the sources that do
// so are built with -fno-strict-aliasing (see CMakeLists.txt).
using PackedValue = std::int16_t;

// 2^-30, exact in single precision: turns a sum of 16-bit products into a similarity.
constexpr float kQuantizedScale = 1.0f / 1073741824.0f;

inline float dot(const float* a, const float* b, size_t n) {
  if (n == 0) return 0.0f;
  using Vector = Eigen::Map<const Eigen::VectorXf>;
  return Vector(a, static_cast<Eigen::Index>(n)).dot(Vector(b, static_cast<Eigen::Index>(n)));
}

// The raw 32-bit sum of products; wraps like the two's-complement sum it stands for.
inline std::int32_t dotSum(const PackedValue* a, const PackedValue* b, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) *
                                      static_cast<std::int32_t>(b[i]));
  }
  return static_cast<std::int32_t>(sum);
}

inline float dot(const PackedValue* a, const PackedValue* b, size_t n) {
  return static_cast<float>(dotSum(a, b, n)) * kQuantizedScale;
}

}  // namespace similarity
}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_SIMILARITY_H_
