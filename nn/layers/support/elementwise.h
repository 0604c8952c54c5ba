// Element-wise layers over whole runs of each channel (ReLU, Sigmoid,
// Dropout).

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_ELEMENTWISE_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_ELEMENTWISE_H_

#include <vector>

#include "layer.h"
#include "layers/support/parallel.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

// Over whole runs of each channel: run(s, d, n) writes n values.
template <typename Run>
int applyRuns(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt, Run run) {
  Mat& in = bottoms[0];
  Mat out = reuseOrCreate(in);
  if (in.empty()) {
    tops[0] = in;
    return 0;
  }
  const size_t plane = static_cast<size_t>(in.w) * in.h;
  const int channels = in.c;
  int threads =
      threadsFor(opt.num_threads, static_cast<double>(plane) * channels / 4, static_cast<size_t>(channels));
  parallelFor(threads, channels, [&](int q) {
    run(static_cast<const float*>(in.data) + in.cstep * q, static_cast<float*>(out.data) + out.cstep * q,
        plane);
  });
  tops[0] = out;
  return 0;
}

// f over every value, channel by channel.
template <typename F>
int applyElementwise(const Layer& layer, std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                     F f) {
  (void)layer;
  return applyRuns(bottoms, tops, opt, [&f](const float* s, float* d, size_t n) {
    for (size_t i = 0; i < n; i++) d[i] = f(s[i]);
  });
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_ELEMENTWISE_H_
