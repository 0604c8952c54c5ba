// InnerProduct: y = act(W x + b) over the input read as a flat vector in
// (c, h, w) order.

#include <vector>

#include "kernels/kernels.h"
#include "layer.h"
#include "layers/fused_activation.h"
#include "layers/layer_factories.h"
#include "layers/parallel.h"
#include "thread_team.h"

namespace ncnn {

namespace {

class InnerProduct : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    num_output_ = pd.getInt(0, 0);
    bias_term_ = pd.getInt(1, 0);
    weight_data_size_ = pd.getInt(2, 0);
    if (pd.getInt(8, 0) != 0) return fail("int8 quantised weights are not supported");
    if (!readActivation(pd, &act_)) return fail("unsupported activation %d or missing parameters", act_.type);
    if (num_output_ <= 0 || weight_data_size_ <= 0 || weight_data_size_ % num_output_ != 0)
      return fail("weight size %d does not fit %d outputs", weight_data_size_, num_output_);
    num_input_ = weight_data_size_ / num_output_;
    return 0;
  }

  int loadModel(WeightReader& reader) override {
    if (reader.readTagged(weight_data_size_, &weight_)) return -1;
    if (bias_term_ && reader.readRaw(num_output_, &bias_)) return -1;
    isa_ = &kernels::isa();
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& in = bottoms[0];
    long long count = static_cast<long long>(in.w) * in.h * in.c;
    if (in.empty() || count != num_input_)
      return fail("input holds %lld values, the weights expect %d", in.empty() ? 0 : count, num_input_);
    Mat flat = in.reshape(num_input_);
    Mat& out = tops[0];
    out.create(num_output_);
    const float* x = flat;
    const float* w = weight_;
    const float* b = bias_term_ ? static_cast<const float*>(bias_) : nullptr;
    float* y = out;
    int threads = threadsFor(opt.num_threads, static_cast<double>(weight_data_size_) / 2, static_cast<size_t>(num_output_));
    // Four outputs at a time share each load of the input.
    const int quads = num_output_ / 4;
    const size_t row = static_cast<size_t>(num_input_);
    parallelFor(threads, quads + num_output_ % 4, [&](int i) {
      float s[4];
      int p0 = 4 * i, count = 4;
      if (i < quads) {
        isa_->dot4(w + static_cast<size_t>(p0) * row, row, x, num_input_, s);
      } else {
        p0 = 4 * quads + (i - quads);
        count = 1;
        s[0] = isa_->dot(w + static_cast<size_t>(p0) * row, x, num_input_);
      }
      for (int r = 0; r < count; r++) {
        if (b) s[r] += b[p0 + r];
        y[p0 + r] = kernels::activate(act_, s[r]);
      }
    });
    return 0;
  }

 private:
  int num_output_ = 0, bias_term_ = 0, weight_data_size_ = 0, num_input_ = 0;
  kernels::Activation act_;
  Mat weight_, bias_;
  const kernels::Isa* isa_ = nullptr;
};

}  // namespace

std::unique_ptr<Layer> createInnerProduct() { return std::make_unique<InnerProduct>(); }

}  // namespace ncnn
