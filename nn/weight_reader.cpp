/*
 * Reads weight blobs in order from one memory buffer. take hands out the next span and advances
 * the position, readRaw copies plain float32 values, and readTagged first reads a four-byte tag
 * that selects a float32 copy, float16 conversion through halfToFloat, or refusal. take checks the
 * failure flag first, so once any read fails, every later read fails without moving the position.
 */
#include "weight_reader.h"

#include <cstring>

#include "error_log.h"

namespace ncnn {

namespace {

constexpr uint32_t kTagFloat16 = 0x01306B47;
constexpr uint32_t kTagInt8 = 0x000D4B38;
constexpr uint32_t kTagFloat32New = 0x0002C056;

}  // namespace

// Rebuilds the float's bit pattern field by field: for 0x3C00 the exponent is 15 and the mantissa
// 0, which gives exponent 127 and so 1.0.
float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise into a single-precision normal.
      int e = -1;
      // The smallest subnormal, mantissa 1, shifts ten times before reaching the hidden bit,
      // leaving e at 9, so the exponent is 103 and the value 2^-24.
      do {
        e++;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3ff) << 13);
    }
  } else if (exponent == 0x1f) {
    // An all-ones exponent keeps the mantissa, so infinity stays infinity and NaN stays NaN.
    bits = sign | 0x7f800000 | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

bool WeightReader::take(size_t bytes, const unsigned char** p) {
  if (failed_) return false;
  // Compares against the remaining count instead of pos_ + bytes, so a huge request cannot wrap
  // around.
  if (mem_ == nullptr || bytes > len_ - pos_) {
    logError("weights: layer %s needs %zu bytes at offset %zu but only %zu remain", layer_.c_str(), bytes,
             pos_, mem_ == nullptr ? 0 : len_ - pos_);
    failed_ = true;
    return false;
  }
  *p = mem_ + pos_;
  pos_ += bytes;
  return true;
}

int WeightReader::readRaw(int count, Mat* out) {
  if (count <= 0) {
    logError("weights: layer %s declares a blob of %d values", layer_.c_str(), count);
    failed_ = true;
    return -1;
  }
  const unsigned char* p = nullptr;
  if (!take(static_cast<size_t>(count) * sizeof(float), &p)) return -1;
  out->create(count);
  std::memcpy(out->data, p, static_cast<size_t>(count) * sizeof(float));
  return 0;
}

int WeightReader::readTagged(int count, Mat* out) {
  if (count <= 0) {
    logError("weights: layer %s declares a blob of %d values", layer_.c_str(), count);
    failed_ = true;
    return -1;
  }
  const unsigned char* p = nullptr;
  if (!take(4, &p)) return -1;
  uint32_t tag;
  std::memcpy(&tag, p, sizeof(tag));
  size_t n = static_cast<size_t>(count);
  if (tag == 0 || tag == kTagFloat32New) {
    if (!take(n * sizeof(float), &p)) return -1;
    out->create(count);
    std::memcpy(out->data, p, n * sizeof(float));
    return 0;
  }
  if (tag == kTagFloat16) {
    // Float16 data is padded to a multiple of four bytes: three values take 6 bytes, rounded up to
    // 8.
    size_t bytes = (n * 2 + 3) & ~static_cast<size_t>(3);
    if (!take(bytes, &p)) return -1;
    out->create(count);
    float* dst = static_cast<float*>(out->data);
    for (size_t i = 0; i < n; i++) {
      uint16_t h;
      std::memcpy(&h, p + 2 * i, sizeof(h));
      dst[i] = halfToFloat(h);
    }
    return 0;
  }
  if (tag == kTagInt8)
    logError("weights: layer %s holds int8 weights at offset %zu, which are not supported", layer_.c_str(),
             pos_ - 4);
  else
    logError("weights: layer %s holds quantised weights (tag 0x%08x) at offset %zu, which are not supported",
             layer_.c_str(), tag, pos_ - 4);
  failed_ = true;
  return -1;
}

}  // namespace ncnn
