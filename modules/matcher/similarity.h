// Dot products of two templates over a range of elements, shared by the pairwise similarity and
// the collection scans. Packed templates are read as signed 16-bit values summed in 32 bits.
#ifndef PELLUCOR_MATCHER_SIMILARITY_H_
#define PELLUCOR_MATCHER_SIMILARITY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <Eigen/Core>

namespace Pellucor {
namespace similarity {

// Element type of packed templates: two per float slot, value 2k in the low half of slot k.
using PackedValue = std::int16_t;

// 2^-30, exact in single precision: turns a sum of 16-bit products into a similarity.
constexpr float kQuantizedScale = 1.0f / 1073741824.0f;

// Value k of a packed template. Packed values live in float storage, so they are copied out of
// its bytes rather than read through a pointer of another type; the copy compiles to a plain
// (vectorisable) 16-bit load.
inline PackedValue packedValue(const unsigned char* bytes, size_t k) {
  PackedValue value;
  std::memcpy(&value, bytes + k * sizeof value, sizeof value);
  return value;
}

// The raw 32-bit sum of products over values [begin, end); wraps like the two's-complement sum
// it stands for.
inline std::int32_t packedDotSum(const float* a, const float* b, size_t begin, size_t end) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  std::uint32_t sum = 0;
  for (size_t k = begin; k < end; ++k) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(packedValue(x, k)) *
                                      static_cast<std::int32_t>(packedValue(y, k)));
  }
  return static_cast<std::int32_t>(sum);
}

// Dot product over elements [begin, end) of two templates given by their float slots; T says
// what an element is: a float slot, or a PackedValue (two per slot).
template <typename T>
float dot(const float* a, const float* b, size_t begin, size_t end);

template <>
inline float dot<float>(const float* a, const float* b, size_t begin, size_t end) {
  if (end <= begin) return 0.0f;
  using Vector = Eigen::Map<const Eigen::VectorXf>;
  const auto n = static_cast<Eigen::Index>(end - begin);
  return Vector(a + begin, n).dot(Vector(b + begin, n));
}

template <>
inline float dot<PackedValue>(const float* a, const float* b, size_t begin, size_t end) {
  return static_cast<float>(packedDotSum(a, b, begin, end)) * kQuantizedScale;
}

}  // namespace similarity
}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_SIMILARITY_H_
