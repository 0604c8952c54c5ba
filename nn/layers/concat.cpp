// Concat: joins inputs along one axis in the listed order; all other extents
// must agree.

#include <cstring>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/blob_shape.h"

namespace ncnn {

namespace {

class Concat : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    axis_ = pd.getInt(0, 0);
    return 0;
  }
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs >= 1 && outputs == 1; }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    const Mat& first = bottoms[0];
    if (first.empty()) return fail("empty input");
    const int dims = first.dims;
    // logicalAxis maps the parameter onto axis 0 (w), 1 (h) or 2 (c) for this rank and returns a
    // negative value when the rank has no such axis.
    const int axis = logicalAxis(axis_, dims);
    if (axis < 0) return fail("axis %d does not exist in a %d-D input", axis_, dims);
    int total = 0;
    // Every input must be non-empty, have the first input's rank and match it on the two other
    // axes; the joined extents are summed, so channels of 2 and 3 give 5.
    for (const Mat& m : bottoms) {
      if (m.empty() || m.dims != dims) return fail("inputs differ in rank");
      for (int a = 0; a < 3; a++)
        if (a != axis && extentOf(m, a) != extentOf(first, a))
          return fail("inputs differ off the joining axis");
      total += extentOf(m, axis);
    }
    int w = axis == 0 ? total : first.w, h = axis == 1 ? total : first.h, c = axis == 2 ? total : first.c;
    Mat out = createLike(dims, w, h, c);
    int offset = 0;
    for (const Mat& m : bottoms) {
      // When joining along h or c, widths agree, so a whole input plane is contiguous in the
      // output channel: at row offset for h, at channel offset + q for c.
      if (axis != 0) {
        // Joined along h or c, each input channel's plane is one run in the
        // output too.
        const size_t plane = static_cast<size_t>(m.w) * m.h;
        for (int q = 0; q < m.c; q++)
          std::memcpy(elementAt(out, 0, axis == 1 ? offset : 0, axis == 2 ? offset + q : q),
                      elementAt(m, 0, 0, q), plane * sizeof(float));
        // offset advances by this input's extent along the axis, so the next input lands right
        // after it.
        offset += extentOf(m, axis);
        continue;
      }
      // Joined along w, output rows are wider than the input's, so each input row is copied on its
      // own to column offset of the same row and channel.
      for (int q = 0; q < m.c; q++) {
        for (int y = 0; y < m.h; y++) {
          int ox = axis == 0 ? offset : 0, oy = axis == 1 ? offset + y : y, oq = axis == 2 ? offset + q : q;
          std::memcpy(elementAt(out, ox, oy, oq), elementAt(m, 0, y, q),
                      static_cast<size_t>(m.w) * sizeof(float));
        }
      }
      offset += extentOf(m, axis);
    }
    tops[0] = out;
    return 0;
  }

 private:
  int axis_ = 0;
};

}  // namespace

std::unique_ptr<Layer> createConcat() { return std::make_unique<Concat>(); }

}  // namespace ncnn
