// Slice: cuts one axis into consecutive pieces, one per output. A piece of
// -233 takes (what remains) / (outputs not yet filled).

#include <cstring>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/blob_shape.h"

namespace ncnn {

namespace {

// Slice layer: output k takes the next slices_[k] entries of one axis, copied row by row into a
// newly created blob.
class Slice : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    slices_ = pd.getIntArray(0);
    axis_ = pd.getInt(1, 0);
    if (slices_.empty()) return fail("slice sizes are required");
    return 0;
  }
  bool acceptsBlobCounts(int inputs, int outputs) const override {
    // One output per listed piece size; any other output count is refused.
    return inputs == 1 && outputs == static_cast<int>(slices_.size());
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    const Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    const int axis = logicalAxis(axis_, in.dims);
    if (axis < 0) return fail("axis %d does not exist in a %d-D input", axis_, in.dims);
    int remaining = extentOf(in, axis);
    int offset = 0;
    for (size_t k = 0; k < tops.size(); k++) {
      int size = slices_[k];
      // Example: 10 remaining over 3 outputs gives 3, then 7 over 2 gives 3, and the last output
      // takes 4.
      if (size == -233) size = remaining / static_cast<int>(tops.size() - k);
      // A piece must be positive and fit in what remains. The error reports the listed value, so a
      // -233 piece shows as -233.
      if (size <= 0 || size > remaining)
        return fail("slice %zu of size %d does not fit the input", k, slices_[k]);
      // Only the sliced axis shrinks; the other extents come from the input.
      int w = axis == 0 ? size : in.w, h = axis == 1 ? size : in.h, c = axis == 2 ? size : in.c;
      Mat out = createLike(in.dims, w, h, c);
      for (int q = 0; q < c; q++)
        for (int y = 0; y < h; y++) {
          // The offset moves only along the sliced axis; for axis 0 each copied row starts offset
          // columns in.
          int ix = axis == 0 ? offset : 0, iy = axis == 1 ? offset + y : y, iq = axis == 2 ? offset + q : q;
          // Copies one row of w floats at a time, so channel padding past w*h is never copied.
          std::memcpy(elementAt(out, 0, y, q), elementAt(in, ix, iy, iq),
                      static_cast<size_t>(w) * sizeof(float));
        }
      tops[k] = out;
      // offset and remaining advance together, so the next piece starts where this one ended.
      offset += size;
      remaining -= size;
    }
    return 0;
  }

 private:
  std::vector<int> slices_;
  int axis_ = 0;
};

}  // namespace

std::unique_ptr<Layer> createSlice() { return std::make_unique<Slice>(); }

}  // namespace ncnn
