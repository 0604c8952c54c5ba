// Dropout: the identity at inference, or a constant scale.

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/elementwise.h"

namespace ncnn {

namespace {

class Dropout : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    // With key 0 absent the scale is 1, the pass-through case.
    scale_ = pd.getFloat(0, 1.f);
    return 0;
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    // A scale of exactly 1 hands the input on as the output without touching any value.
    if (scale_ == 1.f) {
      tops[0] = bottoms[0];
      return 0;
    }
    const float scale = scale_;
    // Any other scale multiplies every value by it.
    return applyElementwise(*this, bottoms, tops, opt, [scale](float x) { return x * scale; });
  }

 private:
  float scale_ = 1.f;
};

}  // namespace

std::unique_ptr<Layer> createDropout() { return std::make_unique<Dropout>(); }

}  // namespace ncnn
