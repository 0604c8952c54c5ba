// Eltwise: product, (weighted) sum or maximum of equally shaped inputs.

#include <algorithm>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// Combines the inputs value by value within each channel. The first two are read into the output
// in one pass, and every later input is then folded into that output in place.
class Eltwise : public Layer {
 public:
  // Key 0 selects the operation: 0 product, 1 sum, 2 maximum. Key 1 holds optional coefficients,
  // read for every operation but applied only to a sum.
  int loadParam(const ParamDict& pd) override {
    op_ = pd.getInt(0, 0);
    coeffs_ = pd.getFloatArray(1);
    if (op_ < 0 || op_ > 2) return fail("operation %d is not supported", op_);
    return 0;
  }
  // Forward reads bottoms[1] without a check, so it relies on this rule of at least two inputs.
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs >= 2 && outputs == 1; }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& first = bottoms[0];
    // The first input is compared with itself as well, so an empty first input is also rejected.
    for (const Mat& m : bottoms)
      if (m.empty() || m.dims != first.dims || m.w != first.w || m.h != first.h || m.c != first.c)
        return fail("inputs differ in shape");
    // More coefficients than inputs is allowed, and the extras are ignored. An empty array means a
    // plain, unweighted sum.
    if (!coeffs_.empty() && coeffs_.size() < bottoms.size())
      return fail("%zu coefficients for %zu inputs", coeffs_.size(), bottoms.size());
    Mat out = reuseOrCreate(bottoms[0]);
    // Only w * h values per channel are touched, each channel starting at its own cstep offset.
    const size_t plane = static_cast<size_t>(first.w) * first.h;
    const bool weighted = op_ == 1 && !coeffs_.empty();
    // For example, a 32x32 plane with 64 channels and 3 inputs gives 1024 * 64 * 3 / 4 = 49152
    // units of work. Channels are the items, so there are never more threads than channels.
    int threads = threadsFor(opt.num_threads, static_cast<double>(plane) * first.c * bottoms.size() / 4,
                             static_cast<size_t>(first.c));
    parallelFor(threads, first.c, [&](int q) {
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      const float* s0 = static_cast<const float*>(bottoms[0].data) + bottoms[0].cstep * q;
      using vec::v4;
      // The first pair in one pass, without copying the first input.
      const float* s1 = static_cast<const float*>(bottoms[1].data) + bottoms[1].cstep * q;
      // Without weights these vectors hold 1 and are not used by the chosen lambda.
      const v4 c0 = vec::splat(weighted ? coeffs_[0] : 1.f), c1 = vec::splat(weighted ? coeffs_[1] : 1.f);
      if (op_ == 0)
        vec::map2(s0, s1, d, plane, [](v4 x, v4 y) { return x * y; });
      else if (op_ == 2)
        vec::map2(s0, s1, d, plane, [](v4 x, v4 y) { return x > y ? x : y; });
      else if (weighted)
        vec::map2(s0, s1, d, plane, [c0, c1](v4 x, v4 y) { return x * c0 + y * c1; });
      else
        vec::map2(s0, s1, d, plane, [](v4 x, v4 y) { return x + y; });
      // Each later input is folded into d, which is both a source and the destination. In a
      // weighted sum only the new input is scaled, since d already carries the earlier weights.
      // For example, coefficients {0.5, 2, 1} give 0.5a + 2b + c.
      for (size_t k = 2; k < bottoms.size(); k++) {
        const float* s = static_cast<const float*>(bottoms[k].data) + bottoms[k].cstep * q;
        const v4 ck = vec::splat(weighted ? coeffs_[k] : 1.f);
        if (op_ == 0)
          vec::map2(d, s, d, plane, [](v4 x, v4 y) { return x * y; });
        else if (op_ == 2)
          vec::map2(d, s, d, plane, [](v4 x, v4 y) { return x > y ? x : y; });
        else if (weighted)
          vec::map2(d, s, d, plane, [ck](v4 x, v4 y) { return x + y * ck; });
        else
          vec::map2(d, s, d, plane, [](v4 x, v4 y) { return x + y; });
      }
    });
    // The single output blob receives the combined result.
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
