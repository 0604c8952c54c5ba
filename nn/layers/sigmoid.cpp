// Sigmoid: 1 / (1 + exp(-x)).

#include <algorithm>
#include <cmath>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/elementwise.h"

namespace ncnn {

namespace {

// Element-wise logistic function, applied run by run through applyElementwise.
class Sigmoid : public Layer {
 public:
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    return applyElementwise(*this, bottoms, tops, opt, [](float x) {
      const float limit = 88.3762626647949f;
      // x is clamped to ±limit before exp, so any input beyond the limit gives the same output as
      // the limit itself.
      x = x < -limit ? -limit : (x > limit ? limit : x);
      return 1.f / (1.f + std::exp(-x));
    });
  }
};

}  // namespace

std::unique_ptr<Layer> createSigmoid() { return std::make_unique<Sigmoid>(); }

}  // namespace ncnn
