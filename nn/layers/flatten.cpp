// Flatten: any blob to 1-D in (c, h, w) order, without channel padding.

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

class Flatten : public Layer {
 public:
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    const Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    tops[0] = in.reshape(in.w * in.h * in.c);
    return tops[0].empty() ? fail("cannot flatten the input") : 0;
  }
};

}  // namespace

std::unique_ptr<Layer> createFlatten() { return std::make_unique<Flatten>(); }

}  // namespace ncnn
