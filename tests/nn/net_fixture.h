// Builds small networks from param text and float weights for the tests.

#ifndef PELLUCOR_TESTS_NN_NET_FIXTURE_H_
#define PELLUCOR_TESTS_NN_NET_FIXTURE_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "net.h"

namespace nntest {

// Weight bytes: append raw floats, or a tagged float32 blob.
class Weights {
 public:
  Weights& raw(std::initializer_list<float> values) {
    for (float v : values) put(&v, 4);
    return *this;
  }
  Weights& raw(const std::vector<float>& values) {
    for (float v : values) put(&v, 4);
    return *this;
  }
  Weights& tagged(std::initializer_list<float> values) { return tag(0).raw(values); }
  Weights& tagged(const std::vector<float>& values) { return tag(0).raw(values); }
  Weights& tag(uint32_t t) {
    put(&t, 4);
    return *this;
  }
  Weights& half(uint16_t h) {
    put(&h, 2);
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void put(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  std::vector<unsigned char> bytes_;
};

// Kernel variants for tests to load networks with (see kernels::forceIsa):
// the one the CPU selects (""), then the others; those the CPU cannot run
// are skipped.
inline const std::vector<std::string> kKernelVariants = {"", "sse2", "avx2"};

// 0 when both the text and the weights load.
inline int loadNet(ncnn::Net& net, const std::string& param, const Weights& weights = Weights()) {
  if (net.load_param_mem(param.data(), param.size()) != 0) return -1;
  const auto& b = weights.bytes();
  static const unsigned char kNone = 0;
  int consumed = net.load_model(b.empty() ? &kNone : b.data(), b.size());
  return consumed == static_cast<int>(b.size()) ? 0 : -2;
}

inline ncnn::Mat filled(int w, int h, int c, std::initializer_list<float> values) {
  ncnn::Mat m(w, h, c);
  auto it = values.begin();
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++) m.channel(q)[i] = it == values.end() ? 0.f : *it++;
  return m;
}

// Elements in (c, h, w) order, without channel padding.
inline std::vector<float> values(const ncnn::Mat& m) {
  std::vector<float> v;
  for (int q = 0; q < m.c; q++) {
    const float* p = m.channel(q);
    v.insert(v.end(), p, p + static_cast<size_t>(m.w) * m.h);
  }
  return v;
}

}  // namespace nntest

#endif  // PELLUCOR_TESTS_NN_NET_FIXTURE_H_
