// Runtime-internal access to a Mat's storage ownership.

#ifndef PELLUCOR_NN_MAT_STORAGE_H_
#define PELLUCOR_NN_MAT_STORAGE_H_

#include "mat.h"

namespace ncnn {

struct MatStorage {
  // True when no other Mat (view, copy or caller's handle) shares the buffer,
  // so a layer may overwrite it in place.
  static bool isUnique(const Mat& m) {
    return m.storage_ && m.storage_.use_count() == 1 && m.data == m.storage_.get();
  }
};

// A 3-D Mat of the given shape, or the same-shaped `in` itself when it may be
// overwritten.
inline Mat reuseOrCreate(Mat& in) {
  if (MatStorage::isUnique(in)) return in;
  Mat out;
  if (in.dims == 1)
    out.create(in.w);
  else if (in.dims == 2)
    out.create(in.w, in.h);
  else
    out.create(in.w, in.h, in.c);
  return out;
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_MAT_STORAGE_H_
