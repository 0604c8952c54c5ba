// Stand-alone element-wise layers: ReLU (with optional leak), Sigmoid and
// Dropout (identity at inference, or a constant scale).

#include <algorithm>
#include <cmath>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/parallel.h"
#include "layers/vector_loops.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// Over whole runs of each channel: run(s, d, n) writes n values.
template <typename Run>
int applyRuns(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt, Run run) {
  Mat& in = bottoms[0];
  // The output is prepared before the empty check, and an empty input is returned as is.
  Mat out = reuseOrCreate(in);
  if (in.empty()) {
    tops[0] = in;
    return 0;
  }
  // Each channel is treated as one run of w*h values; cstep steps from one channel to the next.
  const size_t plane = static_cast<size_t>(in.w) * in.h;
  const int channels = in.c;
  int threads = threadsFor(opt.num_threads, static_cast<double>(plane) * channels / 4, static_cast<size_t>(channels));
  // Threads split the channels; run is called once per channel with that channel's source and
  // destination.
  parallelFor(threads, channels, [&](int q) {
    run(static_cast<const float*>(in.data) + in.cstep * q, static_cast<float*>(out.data) + out.cstep * q, plane);
  });
  tops[0] = out;
  return 0;
}

// f over every value, channel by channel.
template <typename F>
int applyElementwise(const Layer& layer, std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt, F f) {
  (void)layer;
  // Wraps a per-value function into a per-run loop.
  return applyRuns(bottoms, tops, opt, [&f](const float* s, float* d, size_t n) {
    for (size_t i = 0; i < n; i++) d[i] = f(s[i]);
  });
}

class ReLU : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    slope_ = pd.getFloat(0, 0.f);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const float slope = slope_;
    return applyRuns(bottoms, tops, opt, [slope](const float* s, float* d, size_t n) {
      // A slope of 0 takes the plain relu loop; any other slope uses rectify with that slope.
      if (slope == 0.f) vec::relu(s, d, n);
      else vec::rectify(s, d, n, slope);
    });
  }

  bool fusesOnto(int) const override { return true; }
  // The fusion form follows the slope, and channelCoefficients reports the slope as a with b = 0.
  ChannelForm channelForm() const override { return slope_ == 0.f ? ChannelForm::kRelu : ChannelForm::kRectifier; }
  void channelCoefficients(int, float* a, float* b) const override {
    *a = slope_;
    *b = 0.f;
  }
  void applyToChannel(float* d, size_t count, int) const override {
    // Runs in place on a channel the previous layer has already written, with the same slope rule
    // as forward.
    if (slope_ == 0.f) vec::relu(d, d, count);
    else vec::rectify(d, d, count, slope_);
  }

 private:
  float slope_ = 0.f;
};

class Sigmoid : public Layer {
 public:
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    return applyElementwise(*this, bottoms, tops, opt, [](float x) {
      const float limit = 88.3762626647949f;
      // Inputs outside the bound give the same result as the bound itself.
      x = x < -limit ? -limit : (x > limit ? limit : x);
      return 1.f / (1.f + std::exp(-x));
    });
  }
};

class Dropout : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    scale_ = pd.getFloat(0, 1.f);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    // Same as the separate Dropout layer: a scale of 1 passes the input through, and any other
    // scale multiplies each value.
    if (scale_ == 1.f) {
      tops[0] = bottoms[0];
      return 0;
    }
    const float scale = scale_;
    return applyElementwise(*this, bottoms, tops, opt, [scale](float x) { return x * scale; });
  }

 private:
  float scale_ = 1.f;
};

}  // namespace

std::unique_ptr<Layer> createReLU() { return std::make_unique<ReLU>(); }
std::unique_ptr<Layer> createSigmoid() { return std::make_unique<Sigmoid>(); }
std::unique_ptr<Layer> createDropout() { return std::make_unique<Dropout>(); }

}  // namespace ncnn
