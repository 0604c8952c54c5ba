// A blob's logical shape as (w, h, c) plus element addressing that skips the
// channel padding. 1-D and 2-D blobs have c = 1 (and h = 1 for 1-D).

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_BLOB_SHAPE_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_BLOB_SHAPE_H_

#include <cstddef>

#include "mat.h"

namespace ncnn {

inline Mat createLike(int dims, int w, int h, int c) {
  Mat m;
  if (dims == 1)
    m.create(w);
  else if (dims == 2)
    m.create(w, h);
  else
    m.create(w, h, c);
  return m;
}

inline float* elementAt(Mat& m, int x, int y, int q) {
  return static_cast<float*>(m.data) + m.cstep * q + static_cast<size_t>(y) * m.w + x;
}
inline const float* elementAt(const Mat& m, int x, int y, int q) {
  return static_cast<const float*>(m.data) + m.cstep * q + static_cast<size_t>(y) * m.w + x;
}

// Maps a layer's axis key (ncnn order: outermost first, negative from the
// end) to 0 = w, 1 = h, 2 = c of the logical shape; -1 when out of range.
inline int logicalAxis(int axis, int dims) {
  if (axis < 0) axis += dims;
  if (axis < 0 || axis >= dims) return -1;
  return dims - 1 - axis;
}

inline int extentOf(const Mat& m, int logical_axis) {
  return logical_axis == 0 ? m.w : (logical_axis == 1 ? m.h : m.c);
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_BLOB_SHAPE_H_
