// Split: every output shares the input's data; consumers that work in place
// see shared storage and copy instead.

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

class Split : public Layer {
 public:
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs == 1 && outputs >= 1; }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    for (Mat& t : tops) t = bottoms[0];
    return 0;
  }
};

}  // namespace

std::unique_ptr<Layer> createSplit() { return std::make_unique<Split>(); }

}  // namespace ncnn
