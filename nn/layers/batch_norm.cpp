// BatchNorm, folded at load into y = b*x + a per channel.

#include <cmath>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/channel_affine.h"

namespace ncnn {

namespace {

class BatchNorm : public Layer {
 public:
  // Channel count comes from key 0 and epsilon from key 1; a count of zero or less is refused,
  // since it sizes b_, a_ and the input check.
  int loadParam(const ParamDict& pd) override {
    channels_ = pd.getInt(0, 0);
    eps_ = pd.getFloat(1, 0.f);
    if (channels_ <= 0) return fail("channel count must be positive");
    return 0;
  }
  int loadModel(WeightReader& reader) override {
    Mat slope, mean, var, bias;
    // Reads slope, mean, variance and bias in that order, channels_ floats each; || stops at the
    // first nonzero readRaw result and returns -1 before b_ or a_ is touched.
    if (reader.readRaw(channels_, &slope) || reader.readRaw(channels_, &mean) ||
        reader.readRaw(channels_, &var) || reader.readRaw(channels_, &bias))
      return -1;
    b_.resize(static_cast<size_t>(channels_));
    a_.resize(static_cast<size_t>(channels_));
    for (int i = 0; i < channels_; i++) {
      // Folds the tables into y = b*x + a. Example: slope 2, mean 1, var 3, eps 1 give sv 2 and b
      // 1, and with bias 0.5, a = 0.5 - 2*1/2 = -0.5.
      float sv = std::sqrt(var[static_cast<size_t>(i)] + eps_);
      // var + eps of exactly zero would divide by zero; 0.0001 is used as sv then.
      if (sv == 0.f) sv = 0.0001f;
      b_[static_cast<size_t>(i)] = slope[static_cast<size_t>(i)] / sv;
      a_[static_cast<size_t>(i)] =
          bias[static_cast<size_t>(i)] - slope[static_cast<size_t>(i)] * mean[static_cast<size_t>(i)] / sv;
    }
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    if (bottoms[0].empty() || channelSlots(bottoms[0]) != channels_)
      return fail("input has %d channels, expected %d", bottoms[0].empty() ? 0 : channelSlots(bottoms[0]),
                  channels_);
    return applyAffine(*this, b_, a_, bottoms, tops, opt);
  }
  // Fuses only onto a producer of exactly channels_ channels, the length of b_ and a_.
  bool fusesOnto(int channels) const override { return channels == channels_; }
  ChannelForm channelForm() const override { return ChannelForm::kAffine; }
  // The multiplier b_[q] goes out through *a and the offset a_[q] through *b.
  void channelCoefficients(int q, float* a, float* b) const override {
    *a = b_[static_cast<size_t>(q)];
    *b = a_[static_cast<size_t>(q)];
  }
  void applyToChannel(float* d, size_t count, int q) const override {
    vec::affine(d, d, count, b_[static_cast<size_t>(q)], a_[static_cast<size_t>(q)]);
  }

 private:
  int channels_ = 0;
  float eps_ = 0.f;
  std::vector<float> b_, a_;
};

}  // namespace

std::unique_ptr<Layer> createBatchNorm() { return std::make_unique<BatchNorm>(); }

}  // namespace ncnn
