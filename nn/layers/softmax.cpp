// Softmax along one axis: subtract the maximum, exponentiate, divide by the
// sum. For 3-D blobs axis 0 runs across channels at each position.

#include <cfloat>
#include <cmath>
#include <vector>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/blob_shape.h"
#include "mat_storage.h"

namespace ncnn {

namespace {

class Softmax : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    axis_ = pd.getInt(0, 0);
    if (axis_ != 0 && pd.getInt(1, 0) == 0) return fail("non-zero axis needs the fixed semantics flag (1=1)");
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    const int axis = logicalAxis(axis_, in.dims);
    if (axis < 0) return fail("axis %d does not exist in a %d-D input", axis_, in.dims);
    Mat out = reuseOrCreate(in);
    if (axis == 2 && in.dims == 3) {
      acrossChannels(in, out);
      tops[0] = out;
      return 0;
    }
    const int n = extentOf(in, axis);
    // Each line along the axis is (start element, step between elements).
    const size_t step = axis == 0 ? 1 : (axis == 1 ? static_cast<size_t>(in.w) : in.cstep);
    std::vector<float> line(static_cast<size_t>(n));
    for (int q = 0; q < (axis == 2 ? 1 : in.c); q++) {
      for (int y = 0; y < (axis == 1 ? 1 : in.h); y++) {
        for (int x = 0; x < (axis == 0 ? 1 : in.w); x++) {
          const float* s = elementAt(in, x, y, q);
          float* d = elementAt(out, x, y, q);
          float m = -FLT_MAX;
          for (int i = 0; i < n; i++) m = std::max(m, s[step * i]);
          float sum = 0.f;
          for (int i = 0; i < n; i++) {
            line[static_cast<size_t>(i)] = std::exp(s[step * i] - m);
            sum += line[static_cast<size_t>(i)];
          }
          for (int i = 0; i < n; i++) d[step * i] = line[static_cast<size_t>(i)] / sum;
        }
      }
    }
    tops[0] = out;
    return 0;
  }

 private:
  // Axis 0 of a 3-D blob, position by position over the planes, the same
  // operations in the same order as the general lines (out may be in). Two
  // channels, as a detector's object/background scores have, need only the
  // exponential of the smaller one: the larger one's is 1.
  static void acrossChannels(const Mat& in, Mat& out) {
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    const int n = in.c;
    const float* s = static_cast<const float*>(in.data);
    float* d = static_cast<float*>(out.data);
    if (n == 2) {
      const float* s1 = s + in.cstep;
      float* d1 = d + out.cstep;
      for (size_t i = 0; i < plane; i++) {
        const float a = s[i], b = s1[i];
        const float m = std::max(std::max(-FLT_MAX, a), b);
        // exp(0) is exactly 1.
        const float ea = a == m ? 1.f : std::exp(a - m), eb = b == m ? 1.f : std::exp(b - m);
        const float sum = ea + eb;
        d[i] = ea / sum;
        d1[i] = eb / sum;
      }
      return;
    }
    for (size_t i = 0; i < plane; i++) {
      float m = -FLT_MAX;
      for (int q = 0; q < n; q++) m = std::max(m, s[in.cstep * q + i]);
      float sum = 0.f;
      for (int q = 0; q < n; q++) {
        const float e = std::exp(s[in.cstep * q + i] - m);
        d[out.cstep * q + i] = e;
        sum += e;
      }
      for (int q = 0; q < n; q++) d[out.cstep * q + i] /= sum;
    }
  }

  int axis_ = 0;
};

}  // namespace

std::unique_ptr<Layer> createSoftmax() { return std::make_unique<Softmax>(); }

}  // namespace ncnn
