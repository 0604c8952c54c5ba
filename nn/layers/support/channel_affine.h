// The per-channel affine map of BatchNorm and Scale: y = slope[c] * x +
// offset[c]. Channel means channel, row or element by rank.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_AFFINE_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_AFFINE_H_

#include <vector>

#include "layer.h"
#include "layers/support/channel_index.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

// y = slope[c] * x + offset[c]; offset may be empty.
inline int applyAffine(const Layer& layer, const std::vector<float>& slope, const std::vector<float>& offset,
                       std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) {
  (void)layer;
  Mat& in = bottoms[0];
  Mat out = reuseOrCreate(in);
  // An empty offset vector selects the multiply-only path, which acts as offset 0.
  const bool has_offset = !offset.empty();
  if (in.dims == 3) {
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    // threadsFor gets the estimated work, plane * c / 4, and the channel count.
    int threads =
        threadsFor(opt.num_threads, static_cast<double>(plane) * in.c / 4, static_cast<size_t>(in.c));
    parallelFor(threads, in.c, [&](int q) {
      const float* s = static_cast<const float*>(in.data) + in.cstep * q;
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      // Slope and offset are indexed by channel, so for 3-D input both need at least in.c entries
      // when present.
      const float b = slope[static_cast<size_t>(q)];
      const float a = has_offset ? offset[static_cast<size_t>(q)] : 0.f;
      if (has_offset) {
        vec::affine(s, d, plane, b, a);
      } else {
        // Without an offset, the slope is splatted and multiplied four lanes at a time, and the
        // add is skipped.
        const vec::v4 m = vec::splat(b);
        vec::map(s, d, plane, [m](vec::v4 x) { return m * x; });
      }
    });
  } else {
    // 1-D and 2-D blobs: each element or row gets its slot's coefficients, applied in a scalar
    // loop in one thread.
    forEachChannelRun(in, out, [&](int c, const float* s, float* d, int count) {
      const float b = slope[static_cast<size_t>(c)];
      const float a = has_offset ? offset[static_cast<size_t>(c)] : 0.f;
      // Example: slope 2 and offset 1 map 3 to 7; with no offset, 3 maps to 6.
      for (int i = 0; i < count; i++) d[i] = b * s[i] + a;
    });
  }
  tops[0] = out;
  return 0;
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_CHANNEL_AFFINE_H_
