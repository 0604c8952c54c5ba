// Reshape: reinterprets the (c, h, w) element order under a new shape. The
// rank follows the keys given (w; w, h; w, h, c); 0 keeps the input's extent
// on that axis and -1 is inferred from the element count.

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

// Sentinel default that tells an absent key apart from any real extent, including 0 and -1.
constexpr int kAbsent = -233;

class Reshape : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    w_ = pd.getInt(0, kAbsent);
    h_ = pd.getInt(1, kAbsent);
    c_ = pd.getInt(2, kAbsent);
    if (pd.getInt(11, kAbsent) != kAbsent) return fail("4-D shapes are not supported");
    if (pd.getInt(3, 0) != 0) return fail("permuting reshape is not supported");
    // The rank follows which keys are present: w alone gives 1, w and h give 2, all three give 3.
    // A c given without h still yields rank 1.
    dims_ = h_ == kAbsent ? 1 : (c_ == kAbsent ? 2 : 3);
    int values[3] = {w_, h_, c_};
    int inferred = 0;
    // Only extents within the rank are checked: 0 and positive values pass, -1 is counted, and any
    // other negative fails.
    for (int i = 0; i < dims_; i++) {
      if (values[i] == -1)
        inferred++;
      else if (values[i] < 0)
        return fail("bad extent %d", values[i]);
    }
    if (inferred > 1) return fail("more than one extent to infer");
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    const Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    // long long so that w*h*c cannot overflow int.
    const long long total = static_cast<long long>(in.w) * in.h * in.c;
    long long e[3] = {w_, h_, c_};
    const int in_extent[3] = {in.w, in.h, in.c};
    long long known = 1;
    int infer = -1;
    for (int i = 0; i < dims_; i++) {
      // A 0 extent takes the input's extent on the same logical axis; for example w=0 takes in.w.
      if (e[i] == 0) e[i] = in_extent[i];
      if (e[i] == -1)
        infer = i;
      else
        known *= e[i];
    }
    if (infer >= 0) {
      // Example: 24 values with e = {-1, 4} gives known 4; 24 % 4 is 0, so w becomes 6. A zero
      // known product cannot be divided into and fails.
      if (known == 0 || total % known != 0) return fail("cannot infer an extent for %lld values", total);
      e[infer] = total / known;
    }
    long long product = 1;
    for (int i = 0; i < dims_; i++) product *= e[i];
    // Checked even when nothing was inferred, since explicit extents may not multiply to the input
    // count. The bound is tested before the extents are narrowed to int.
    if (product != total || product > (1LL << 31)) return fail("shape does not hold %lld values", total);
    Mat out;
    if (dims_ == 1)
      out = in.reshape(static_cast<int>(e[0]));
    else if (dims_ == 2)
      out = in.reshape(static_cast<int>(e[0]), static_cast<int>(e[1]));
    else
      out = in.reshape(static_cast<int>(e[0]), static_cast<int>(e[1]), static_cast<int>(e[2]));
    // An empty result from reshape is reported as a failure.
    if (out.empty()) return fail("reshape failed");
    tops[0] = out;
    return 0;
  }

 private:
  int w_ = kAbsent, h_ = kAbsent, c_ = kAbsent, dims_ = 1;
};

}  // namespace

std::unique_ptr<Layer> createReshape() { return std::make_unique<Reshape>(); }

}  // namespace ncnn
