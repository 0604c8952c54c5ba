// Eltwise: product, (weighted) sum or maximum of equally shaped inputs.

#include <algorithm>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/parallel.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

class Eltwise : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    op_ = pd.getInt(0, 0);
    coeffs_ = pd.getFloatArray(1);
    if (op_ < 0 || op_ > 2) return fail("operation %d is not supported", op_);
    return 0;
  }
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs >= 2 && outputs == 1; }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& first = bottoms[0];
    for (const Mat& m : bottoms)
      if (m.empty() || m.dims != first.dims || m.w != first.w || m.h != first.h || m.c != first.c)
        return fail("inputs differ in shape");
    if (!coeffs_.empty() && coeffs_.size() < bottoms.size())
      return fail("%zu coefficients for %zu inputs", coeffs_.size(), bottoms.size());
    Mat out = reuseOrCreate(bottoms[0]);
    const size_t plane = static_cast<size_t>(first.w) * first.h;
    const bool weighted = op_ == 1 && !coeffs_.empty();
    int threads = threadsFor(opt.num_threads, static_cast<double>(plane) * first.c * bottoms.size() / 4,
                             static_cast<size_t>(first.c));
    parallelFor(threads, first.c, [&](int q) {
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      const float* s0 = static_cast<const float*>(bottoms[0].data) + bottoms[0].cstep * q;
      if (weighted)
        for (size_t i = 0; i < plane; i++) d[i] = s0[i] * coeffs_[0];
      else if (d != s0)
        std::copy(s0, s0 + plane, d);
      for (size_t k = 1; k < bottoms.size(); k++) {
        const float* s = static_cast<const float*>(bottoms[k].data) + bottoms[k].cstep * q;
        if (op_ == 0) for (size_t i = 0; i < plane; i++) d[i] *= s[i];
        else if (op_ == 2) for (size_t i = 0; i < plane; i++) d[i] = std::max(d[i], s[i]);
        else if (weighted) for (size_t i = 0; i < plane; i++) d[i] += s[i] * coeffs_[k];
        else for (size_t i = 0; i < plane; i++) d[i] += s[i];
      }
    });
    tops[0] = out;
    return 0;
  }

 private:
  int op_ = 0;
  std::vector<float> coeffs_;
};

}  // namespace

std::unique_ptr<Layer> createEltwise() { return std::make_unique<Eltwise>(); }

}  // namespace ncnn
