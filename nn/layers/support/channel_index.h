// Per-"channel" layers (BatchNorm, Scale, PReLU) index their parameters by
// channel for 3-D blobs, by row for 2-D and by element for 1-D ones. These
// helpers walk a blob as (index, run of values sharing that index).

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_INDEX_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_INDEX_H_

#include <cstddef>

#include "mat.h"

namespace ncnn {

// Number of parameter slots the blob's shape needs.
inline int channelSlots(const Mat& m) { return m.dims == 1 ? m.w : (m.dims == 2 ? m.h : m.c); }

// Calls f(slot, src, dst, count) for every run.
template <typename F>
void forEachChannelRun(const Mat& in, Mat& out, F f) {
  if (in.dims == 1) {
    const float* s = in;
    float* d = out;
    for (int i = 0; i < in.w; i++) f(i, s + i, d + i, 1);
  } else if (in.dims == 2) {
    for (int y = 0; y < in.h; y++) f(y, in.row(y), out.row(y), in.w);
  } else {
    size_t plane = static_cast<size_t>(in.w) * in.h;
    for (int q = 0; q < in.c; q++)
      f(q, static_cast<const float*>(in.data) + in.cstep * q, static_cast<float*>(out.data) + out.cstep * q,
        static_cast<int>(plane));
  }
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_INDEX_H_
