// InnerProduct: y = act(W x + b) over the input read as a flat vector in
// (c, h, w) order.
//
// The input usually follows a ReLU, and then most of it is zero; a layer of
// this kind is bound by reading its weights, so only the weights of the
// nonzero inputs are read. For that the weights of each block of kFcBlock
// outputs are stored input by input (kFcBlock weights each); the outputs
// past the last whole block keep their rows and take plain dot products.

#include <algorithm>
#include <vector>

#include "kernels/kernels.h"
#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/fused_activation.h"
#include "layers/support/parallel.h"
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
    Mat weight;
    if (reader.readTagged(weight_data_size_, &weight)) return -1;
    if (bias_term_ && reader.readRaw(num_output_, &bias_)) return -1;
    isa_ = &kernels::isa();
    constexpr int kB = kernels::kFcBlock;
    blocks_ = num_output_ / kB;
    const size_t k = static_cast<size_t>(num_input_);
    const float* w = weight;
    if (blocks_ > 0) {
      packed_.create(blocks_ * kB * num_input_);
      float* dst = packed_;
      for (size_t b = 0; b < static_cast<size_t>(blocks_); b++)
        for (size_t i = 0; i < k; i++)
          for (size_t j = 0; j < kB; j++) dst[(b * k + i) * kB + j] = w[(b * kB + j) * k + i];
    }
    const int rest = num_output_ - blocks_ * kB;
    if (rest > 0) {
      rows_.create(rest * num_input_);
      std::copy(w + static_cast<size_t>(blocks_) * kB * k, w + static_cast<size_t>(num_output_) * k,
                static_cast<float*>(rows_));
    }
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
    const float* b = bias_term_ ? static_cast<const float*>(bias_) : nullptr;
    float* y = out;
    constexpr int kB = kernels::kFcBlock;
    const int rest = num_output_ - blocks_ * kB;
    // The nonzero inputs, in order. A NaN is kept, so that it still spreads
    // to every output as it would through the full product.
    std::vector<int> nz_index(blocks_ > 0 ? static_cast<size_t>(num_input_) : 0);
    std::vector<float> nz_value(nz_index.size());
    int nz = 0;
    for (int i = 0; i < static_cast<int>(nz_index.size()); i++) {
      nz_index[static_cast<size_t>(nz)] = i;
      nz_value[static_cast<size_t>(nz)] = x[i];
      nz += x[i] != 0.f;
    }
    // Four of the remaining outputs at a time share each load of the input.
    const int quads = rest / 4;
    const int rest_items = quads + rest % 4;
    const double work = static_cast<double>(blocks_) * kB * nz + static_cast<double>(rest) * num_input_;
    int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(blocks_ + rest_items));
    const size_t row = static_cast<size_t>(num_input_);
    const float* w_rows = rows_;
    const int first_row = blocks_ * kB;
    parallelFor(threads, blocks_ + rest_items, [&](int i) {
      float s[kB];
      int p0, count;
      if (i < blocks_) {
        p0 = i * kB;
        count = kB;
        const float* block = static_cast<const float*>(packed_) + static_cast<size_t>(p0) * row;
        isa_->fc_block(block, nz_index.data(), nz_value.data(), nz, s);
      } else if (i < blocks_ + quads) {
        p0 = first_row + 4 * (i - blocks_);
        count = 4;
        isa_->dot4(w_rows + static_cast<size_t>(p0 - first_row) * row, row, x, num_input_, s);
      } else {
        p0 = first_row + 4 * quads + (i - blocks_ - quads);
        count = 1;
        s[0] = isa_->dot(w_rows + static_cast<size_t>(p0 - first_row) * row, x, num_input_);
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
  int blocks_ = 0;  // whole blocks of kFcBlock outputs
  kernels::Activation act_;
  Mat packed_;  // the blocks' weights, input by input
  Mat rows_;    // the rows of the outputs past the last block
  Mat bias_;
  const kernels::Isa* isa_ = nullptr;
};

}  // namespace

std::unique_ptr<Layer> createInnerProduct() { return std::make_unique<InnerProduct>(); }

}  // namespace ncnn
