// Input: names the blob the caller feeds; running it means the caller did not.

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

class Input : public Layer {
 public:
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs == 0 && outputs == 1; }
  int forward(std::vector<Mat>&, std::vector<Mat>&, const Option&) const override {
    return fail("input blob was not given");
  }
};

}  // namespace

std::unique_ptr<Layer> createInput() { return std::make_unique<Input>(); }

}  // namespace ncnn
