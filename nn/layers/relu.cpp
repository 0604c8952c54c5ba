// ReLU, with an optional leak (slope below zero).

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/elementwise.h"
#include "layers/support/vector.h"

namespace ncnn {

namespace {

// ReLU with an optional leak: a zero slope uses plain relu, any other slope the same rectify that
// PReLU uses.
class ReLU : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    slope_ = pd.getFloat(0, 0.f);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    // Copied into a local so the lambda captures the value rather than this.
    const float slope = slope_;
    return applyRuns(bottoms, tops, opt, [slope](const float* s, float* d, size_t n) {
      if (slope == 0.f)
        vec::relu(s, d, n);
      else
        vec::rectify(s, d, n, slope);
    });
  }

  // One slope serves every channel, so the layer fuses onto any channel count.
  bool fusesOnto(int) const override { return true; }
  ChannelForm channelForm() const override {
    // Reports kRelu only for an exact zero slope, the same test that forward and applyToChannel
    // branch on.
    return slope_ == 0.f ? ChannelForm::kRelu : ChannelForm::kRectifier;
  }
  void channelCoefficients(int, float* a, float* b) const override {
    *a = slope_;
    *b = 0.f;
  }
  void applyToChannel(float* d, size_t count, int) const override {
    if (slope_ == 0.f)
      vec::relu(d, d, count);
    else
      vec::rectify(d, d, count, slope_);
  }

 private:
  float slope_ = 0.f;
};

}  // namespace

std::unique_ptr<Layer> createReLU() { return std::make_unique<ReLU>(); }

}  // namespace ncnn
