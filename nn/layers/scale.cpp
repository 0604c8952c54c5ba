// Scale: y = s*x [+ bias] per channel.

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/channel_affine.h"

namespace ncnn {

namespace {

// Per-channel scale with an optional bias. The weights are size_ scales, followed by size_ biases
// when bias_term_ is set.
class Scale : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    size_ = pd.getInt(0, 0);
    bias_term_ = pd.getInt(1, 0);
    // Key 0 set to -233 asks for scales from a second input, which this layer refuses.
    if (size_ == -233) return fail("scales from a second input are not supported");
    if (size_ <= 0) return fail("scale size must be positive");
    return 0;
  }
  int loadModel(WeightReader& reader) override {
    Mat s, b;
    if (reader.readRaw(size_, &s)) return -1;
    // The bias is read right after the scales, and only when bias_term_ is non-zero.
    if (bias_term_ && reader.readRaw(size_, &b)) return -1;
    scale_.assign(static_cast<const float*>(s), static_cast<const float*>(s) + size_);
    if (bias_term_) bias_.assign(static_cast<const float*>(b), static_cast<const float*>(b) + size_);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    // Unlike PReLU, the slot count must always equal size_, even when size_ is 1.
    if (bottoms[0].empty() || channelSlots(bottoms[0]) != size_)
      return fail("input has %d channels, expected %d", bottoms[0].empty() ? 0 : channelSlots(bottoms[0]),
                  size_);
    return applyAffine(*this, scale_, bias_, bottoms, tops, opt);
  }
  // Fuses only onto a layer with exactly size_ channels, because the coefficients are indexed by
  // channel.
  bool fusesOnto(int channels) const override { return channels == size_; }
  ChannelForm channelForm() const override { return ChannelForm::kAffine; }
  // Affine form: a is the channel's scale, and b is its bias, or 0 without a bias term.
  void channelCoefficients(int q, float* a, float* b) const override {
    *a = scale_[static_cast<size_t>(q)];
    *b = bias_term_ ? bias_[static_cast<size_t>(q)] : 0.f;
  }
  // Works in place on one channel's values. Without a bias it multiplies four lanes at a time by
  // the splatted scale, the same way applyAffine does.
  void applyToChannel(float* d, size_t count, int q) const override {
    const float b = scale_[static_cast<size_t>(q)];
    if (bias_term_) {
      vec::affine(d, d, count, b, bias_[static_cast<size_t>(q)]);
    } else {
      const vec::v4 m = vec::splat(b);
      vec::map(d, d, count, [m](vec::v4 x) { return m * x; });
    }
  }

 private:
  int size_ = 0;
  int bias_term_ = 0;
  std::vector<float> scale_, bias_;
};

}  // namespace

std::unique_ptr<Layer> createScale() { return std::make_unique<Scale>(); }

}  // namespace ncnn
