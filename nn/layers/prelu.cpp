// PReLU: x for x >= 0, x * slope otherwise; one slope per channel, or one
// shared slope. Written as max(x, 0) + slope * min(x, 0), which is exact and
// free of branches.

#include <algorithm>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/channel_index.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// PReLU layer: the slope count comes from param key 0, the slopes from the weights, and each slot
// is rectified with its own slope, or with slope_[0] when only one slope is stored.
class PReLU : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    // Key 0 defaults to 0, so a param dict without it fails the check below.
    num_slope_ = pd.getInt(0, 0);
    if (num_slope_ <= 0) return fail("slope count must be positive");
    return 0;
  }
  int loadModel(WeightReader& reader) override {
    Mat s;
    if (reader.readRaw(num_slope_, &s)) return -1;
    // Copies exactly num_slope_ floats, so loadParam must run first: num_slope_ sets both the read
    // count and the copy length.
    slope_.assign(static_cast<const float*>(s), static_cast<const float*>(s) + num_slope_);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    // A single slope applies to any shape. Several slopes must match the slots that channelSlots
    // counts: channels for 3-D, rows for 2-D, elements for 1-D.
    if (num_slope_ > 1 && channelSlots(in) != num_slope_)
      return fail("input has %d channels, expected %d", channelSlots(in), num_slope_);
    Mat out = reuseOrCreate(in);
    // Example: with num_slope_ 1, every slot c gets slope_[0]; with 8 slopes, slot 3 gets
    // slope_[3].
    auto slopeOf = [this](int c) { return num_slope_ > 1 ? slope_[static_cast<size_t>(c)] : slope_[0]; };
    if (in.dims == 3) {
      const size_t plane = static_cast<size_t>(in.w) * in.h;
      int threads =
          threadsFor(opt.num_threads, static_cast<double>(plane) * in.c / 4, static_cast<size_t>(in.c));
      parallelFor(threads, in.c, [&](int q) {
        // Channel starts are cstep apart, so each task rectifies one plane of w*h values and skips
        // the channel padding.
        const float* s = static_cast<const float*>(in.data) + in.cstep * q;
        float* d = static_cast<float*>(out.data) + out.cstep * q;
        vec::rectify(s, d, plane, slopeOf(q));
      });
    } else {
      // 1-D and 2-D inputs are walked in one thread: each element or each row is a run with its
      // own slot.
      forEachChannelRun(in, out, [&](int c, const float* s, float* d, int count) {
        vec::rectify(s, d, static_cast<size_t>(count), slopeOf(c));
      });
    }
    tops[0] = out;
    return 0;
  }

  // Fusing is allowed when the slope count is 1 or equals the channel count of the layer it fuses
  // onto.
  bool fusesOnto(int channels) const override { return num_slope_ == 1 || num_slope_ == channels; }
  ChannelForm channelForm() const override { return ChannelForm::kRectifier; }
  // Rectifier coefficients: a is the slope below zero and b is always 0.
  void channelCoefficients(int q, float* a, float* b) const override {
    *a = num_slope_ > 1 ? slope_[static_cast<size_t>(q)] : slope_[0];
    *b = 0.f;
  }
  // Works in place on d with the same rectify as forward, and q picks the slope the same way as
  // slopeOf.
  void applyToChannel(float* d, size_t count, int q) const override {
    vec::rectify(d, d, count, num_slope_ > 1 ? slope_[static_cast<size_t>(q)] : slope_[0]);
  }

 private:
  int num_slope_ = 0;
  std::vector<float> slope_;
};

}  // namespace

std::unique_ptr<Layer> createPReLU() { return std::make_unique<PReLU>(); }

}  // namespace ncnn
