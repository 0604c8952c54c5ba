#include "mat.h"

#include "buffer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ncnn {

namespace {

// Channel stride in floats: every channel starts 16-byte aligned, and from
// 1 KB on the stride is an odd multiple of 64 bytes. Kernels read and write
// several channels at once (a GEMM reads a row of B from each input channel
// and writes a row of C to each output channel of its tile); with a stride
// that is a multiple of 4 KB, as planes such as 48x64 or 72x128 have, all
// of those rows fall into the same L1 sets and evict each other. An odd
// multiple of 64 bytes spreads 64 consecutive channels over all the sets.
size_t alignedChannelStep(size_t elements) {
  const size_t aligned = (elements + 3) & ~static_cast<size_t>(3);
  if (aligned < 256) return aligned;
  return (aligned + 15) / 32 * 32 + 16;
}

std::shared_ptr<float> allocateFloats(size_t count) { return pooledFloats(count); }

}  // namespace

Mat::Mat() = default;
Mat::Mat(int w) { create(w); }
Mat::Mat(int w, int h) { create(w, h); }
Mat::Mat(int w, int h, int c) { create(w, h, c); }

void Mat::create(int w_) {
  if (dims == 1 && w == w_ && storage_ && storage_.use_count() == 1) return;
  release();
  if (w_ <= 0) return;
  dims = 1;
  w = w_;
  h = 1;
  c = 1;
  cstep = static_cast<size_t>(w_);
  storage_ = allocateFloats(cstep);
  data = storage_.get();
}

void Mat::create(int w_, int h_) {
  if (dims == 2 && w == w_ && h == h_ && storage_ && storage_.use_count() == 1) return;
  release();
  if (w_ <= 0 || h_ <= 0) return;
  dims = 2;
  w = w_;
  h = h_;
  c = 1;
  cstep = static_cast<size_t>(w_) * h_;
  storage_ = allocateFloats(cstep);
  data = storage_.get();
}

void Mat::create(int w_, int h_, int c_) {
  if (dims == 3 && w == w_ && h == h_ && c == c_ && storage_ && storage_.use_count() == 1) return;
  release();
  if (w_ <= 0 || h_ <= 0 || c_ <= 0) return;
  dims = 3;
  w = w_;
  h = h_;
  c = c_;
  cstep = alignedChannelStep(static_cast<size_t>(w_) * h_);
  storage_ = allocateFloats(cstep * c_);
  data = storage_.get();
}

void Mat::release() {
  storage_.reset();
  data = nullptr;
  dims = w = h = c = 0;
  cstep = 0;
}

Mat Mat::clone() const {
  Mat m;
  if (empty()) return m;
  if (dims == 1)
    m.create(w);
  else if (dims == 2)
    m.create(w, h);
  else
    m.create(w, h, c);
  if (m.cstep == cstep) {
    std::memcpy(m.data, data, total() * sizeof(float));
  } else {
    size_t plane = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++)
      std::memcpy(static_cast<float*>(m.data) + q * m.cstep, static_cast<const float*>(data) + q * cstep,
                  plane * sizeof(float));
  }
  return m;
}

void Mat::fill(float v) {
  if (data == nullptr) return;
  std::fill_n(static_cast<float*>(data), total(), v);
}

namespace {

// Copies the elements of `src` densely (without channel padding) into dst.
void copyDense(const Mat& src, float* dst) {
  size_t plane = static_cast<size_t>(src.w) * src.h;
  const float* s = static_cast<const float*>(src.data);
  for (int q = 0; q < src.c; q++) std::memcpy(dst + q * plane, s + q * src.cstep, plane * sizeof(float));
}

bool hasChannelPadding(const Mat& m) { return m.dims == 3 && m.cstep != static_cast<size_t>(m.w) * m.h; }

}  // namespace

Mat Mat::reshape(int w_) const {
  size_t count = static_cast<size_t>(w) * h * c;
  if (empty() || w_ <= 0 || static_cast<size_t>(w_) != count) return Mat();
  if (!hasChannelPadding(*this)) {
    Mat m = *this;
    m.dims = 1;
    m.w = w_;
    m.h = 1;
    m.c = 1;
    m.cstep = static_cast<size_t>(w_);
    return m;
  }
  Mat m(w_);
  copyDense(*this, static_cast<float*>(m.data));
  return m;
}

Mat Mat::reshape(int w_, int h_) const {
  size_t count = static_cast<size_t>(w) * h * c;
  if (empty() || w_ <= 0 || h_ <= 0 || static_cast<size_t>(w_) * h_ != count) return Mat();
  if (!hasChannelPadding(*this)) {
    Mat m = *this;
    m.dims = 2;
    m.w = w_;
    m.h = h_;
    m.c = 1;
    m.cstep = static_cast<size_t>(w_) * h_;
    return m;
  }
  Mat m(w_, h_);
  copyDense(*this, static_cast<float*>(m.data));
  return m;
}

Mat Mat::reshape(int w_, int h_, int c_) const {
  size_t count = static_cast<size_t>(w) * h * c;
  if (empty() || w_ <= 0 || h_ <= 0 || c_ <= 0 || static_cast<size_t>(w_) * h_ * c_ != count) return Mat();
  Mat m(w_, h_, c_);
  size_t plane = static_cast<size_t>(w_) * h_;
  if (!hasChannelPadding(*this) && c_ == c && m.cstep == cstep) {
    Mat v = *this;
    v.dims = 3;
    v.w = w_;
    v.h = h_;
    v.c = c_;
    v.cstep = m.cstep;
    return v;
  }
  // Element i of the dense order is in channel i / src_plane of this Mat
  // and goes to channel i / plane of m: copy the runs between the channel
  // boundaries of either.
  const size_t src_plane = static_cast<size_t>(w) * h;
  const float* s = static_cast<const float*>(data);
  float* d = static_cast<float*>(m.data);
  for (size_t i = 0; i < count;) {
    const size_t sq = i / src_plane, si = i % src_plane, dq = i / plane, di = i % plane;
    const size_t run = std::min(src_plane - si, plane - di);
    std::memcpy(d + dq * m.cstep + di, s + sq * cstep + si, run * sizeof(float));
    i += run;
  }
  return m;
}

Mat Mat::channel(int q) {
  Mat m;
  if (data == nullptr || q < 0 || q >= c) return m;
  m.storage_ = storage_;
  m.data = static_cast<float*>(data) + cstep * q;
  m.dims = dims == 3 ? 2 : dims;
  m.w = w;
  m.h = h;
  m.c = 1;
  m.cstep = static_cast<size_t>(w) * h;
  return m;
}

const Mat Mat::channel(int q) const { return const_cast<Mat*>(this)->channel(q); }

}  // namespace ncnn
