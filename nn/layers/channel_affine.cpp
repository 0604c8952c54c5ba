// Per-channel affine layers: BatchNorm (folded at load into y = b*x + a) and
// Scale (y = s*x [+ bias]). Channel means channel, row or element by rank.

#include <cmath>

#include "layer.h"
#include "layers/channel_index.h"
#include "layers/layer_factories.h"
#include "layers/parallel.h"
#include "layers/vector_loops.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// y = slope[c] * x + offset[c]; offset may be empty.
int applyAffine(const Layer& layer, const std::vector<float>& slope, const std::vector<float>& offset,
                std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) {
  (void)layer;
  Mat& in = bottoms[0];
  Mat out = reuseOrCreate(in);
  // Scale without a bias passes an empty offset and then runs as a pure multiply.
  const bool has_offset = !offset.empty();
  // 3-D input is split across threads by channel, each plane w*h floats at cstep apart in both
  // input and output; lower ranks take the per-run loop below.
  if (in.dims == 3) {
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    int threads = threadsFor(opt.num_threads, static_cast<double>(plane) * in.c / 4, static_cast<size_t>(in.c));
    parallelFor(threads, in.c, [&](int q) {
      const float* s = static_cast<const float*>(in.data) + in.cstep * q;
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      const float b = slope[static_cast<size_t>(q)];
      const float a = has_offset ? offset[static_cast<size_t>(q)] : 0.f;
      // The vector multiply-add and the multiply-only map give the same values when the offset
      // would be 0, the multiply saving the add.
      if (has_offset) {
        vec::affine(s, d, plane, b, a);
      } else {
        const vec::v4 m = vec::splat(b);
        vec::map(s, d, plane, [m](vec::v4 x) { return m * x; });
      }
    });
  } else {
    // forEachChannelRun supplies the channel index c for each run, so slope and offset are read
    // per run instead of per plane.
    forEachChannelRun(in, out, [&](int c, const float* s, float* d, int count) {
      const float b = slope[static_cast<size_t>(c)];
      const float a = has_offset ? offset[static_cast<size_t>(c)] : 0.f;
      for (int i = 0; i < count; i++) d[i] = b * s[i] + a;
    });
  }
  tops[0] = out;
  return 0;
}

class BatchNorm : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    channels_ = pd.getInt(0, 0);
    eps_ = pd.getFloat(1, 0.f);
    if (channels_ <= 0) return fail("channel count must be positive");
    return 0;
  }
  // Reads slope, mean, variance and bias in that order; the first nonzero readRaw result ends the
  // load with -1 before b_ and a_ change.
  int loadModel(WeightReader& reader) override {
    Mat slope, mean, var, bias;
    if (reader.readRaw(channels_, &slope) || reader.readRaw(channels_, &mean) || reader.readRaw(channels_, &var) ||
        reader.readRaw(channels_, &bias))
      return -1;
    b_.resize(static_cast<size_t>(channels_));
    a_.resize(static_cast<size_t>(channels_));
    for (int i = 0; i < channels_; i++) {
      // b = slope/sqrt(var + eps) and a = bias - slope*mean/sqrt(var + eps). Example: slope 4,
      // mean 2, var 4, eps 0 give sv 2, b 2 and, with bias 1, a = 1 - 4*2/2 = -3.
      float sv = std::sqrt(var[static_cast<size_t>(i)] + eps_);
      // A zero root would make both divisions infinite; 0.0001 takes its place.
      if (sv == 0.f) sv = 0.0001f;
      b_[static_cast<size_t>(i)] = slope[static_cast<size_t>(i)] / sv;
      a_[static_cast<size_t>(i)] = bias[static_cast<size_t>(i)] - slope[static_cast<size_t>(i)] * mean[static_cast<size_t>(i)] / sv;
    }
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    if (bottoms[0].empty() || channelSlots(bottoms[0]) != channels_)
      return fail("input has %d channels, expected %d", bottoms[0].empty() ? 0 : channelSlots(bottoms[0]), channels_);
    return applyAffine(*this, b_, a_, bottoms, tops, opt);
  }
  bool fusesOnto(int channels) const override { return channels == channels_; }
  ChannelForm channelForm() const override { return ChannelForm::kAffine; }
  // The multiplier b_[q] leaves through *a and the offset a_[q] through *b.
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

class Scale : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    size_ = pd.getInt(0, 0);
    bias_term_ = pd.getInt(1, 0);
    // A size of -233 asks for scales from a second input, which this layer refuses before the
    // positive-size check.
    if (size_ == -233) return fail("scales from a second input are not supported");
    if (size_ <= 0) return fail("scale size must be positive");
    return 0;
  }
  int loadModel(WeightReader& reader) override {
    Mat s, b;
    if (reader.readRaw(size_, &s)) return -1;
    // The bias table is read only when bias_term_ is set; otherwise bias_ stays empty, which
    // applyAffine takes as no offset.
    if (bias_term_ && reader.readRaw(size_, &b)) return -1;
    // The values are copied out of the read Mats into scale_ and bias_.
    scale_.assign(static_cast<const float*>(s), static_cast<const float*>(s) + size_);
    if (bias_term_) bias_.assign(static_cast<const float*>(b), static_cast<const float*>(b) + size_);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    if (bottoms[0].empty() || channelSlots(bottoms[0]) != size_)
      return fail("input has %d channels, expected %d", bottoms[0].empty() ? 0 : channelSlots(bottoms[0]), size_);
    return applyAffine(*this, scale_, bias_, bottoms, tops, opt);
  }
  // Fusion needs a producer with exactly size_ channels, the length of the tables.
  bool fusesOnto(int channels) const override { return channels == size_; }
  ChannelForm channelForm() const override { return ChannelForm::kAffine; }
  // Without a bias the offset handed out is 0, so the step is a pure scale.
  void channelCoefficients(int q, float* a, float* b) const override {
    *a = scale_[static_cast<size_t>(q)];
    *b = bias_term_ ? bias_[static_cast<size_t>(q)] : 0.f;
  }
  void applyToChannel(float* d, size_t count, int q) const override {
    const float b = scale_[static_cast<size_t>(q)];
    // Same choice as applyAffine: a multiply-add with a bias, a plain vector multiply without.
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

std::unique_ptr<Layer> createBatchNorm() { return std::make_unique<BatchNorm>(); }
std::unique_ptr<Layer> createScale() { return std::make_unique<Scale>(); }

}  // namespace ncnn
