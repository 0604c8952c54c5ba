// Crop, in two forms: with a second input, the first is cut to the second's
// w and h (and c when it is 3-D) from the offsets; with one input, each axis
// keeps min(out size, in - offset - far offset) values, -233 meaning no limit.

#include <algorithm>
#include <cstring>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/blob_shape.h"

namespace ncnn {

namespace {

class Crop : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    offset_[0] = pd.getInt(0, 0);
    offset_[1] = pd.getInt(1, 0);
    offset_[2] = pd.getInt(2, 0);
    size_[0] = pd.getInt(3, 0);
    size_[1] = pd.getInt(4, 0);
    size_[2] = pd.getInt(5, 0);
    far_[0] = pd.getInt(6, 0);
    far_[1] = pd.getInt(7, 0);
    far_[2] = pd.getInt(8, 0);
    // Keys 9, 10 and 11 are refused outright instead of ignored, so a model that sets them fails
    // at load rather than cropping differently.
    if (pd.has(9) || pd.has(10) || pd.has(11)) return fail("start/end crops are not supported");
    // Negative near or far offsets are rejected here, so forward never reads before the start of
    // an axis.
    for (int a = 0; a < 3; a++)
      if (offset_[a] < 0 || far_[a] < 0) return fail("negative offsets");
    return 0;
  }
  bool acceptsBlobCounts(int inputs, int outputs) const override {
    return (inputs == 1 || inputs == 2) && outputs == 1;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    const Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    int size[3];
    // Axes the input lacks get extent 1, so the three-axis loops below treat 1-D and 2-D inputs
    // like 3-D ones with a single row or channel.
    int extent[3] = {in.w, in.dims >= 2 ? in.h : 1, in.dims == 3 ? in.c : 1};
    if (bottoms.size() == 2) {
      const Mat& ref = bottoms[1];
      if (ref.empty()) return fail("empty reference input");
      size[0] = ref.w;
      size[1] = in.dims >= 2 ? ref.h : 1;
      // The reference's channel count is used only when both inputs are 3-D; otherwise every input
      // channel is kept.
      size[2] = (in.dims == 3 && ref.dims == 3) ? ref.c : extent[2];
    } else {
      for (int a = 0; a < 3; a++) {
        if (a >= in.dims) {
          size[a] = 1;
          continue;
        }
        // Example: extent 10, offset 2, far offset 3 gives avail 5; a size of 4 keeps 4, and -233
        // keeps all 5.
        int avail = extent[a] - offset_[a] - far_[a];
        size[a] = size_[a] == -233 ? avail : std::min(size_[a], avail);
      }
    }
    // A size of 0 or less, or a window running past the extent, fails here; with two inputs this
    // is the only check that the reference fits after the offsets.
    for (int a = 0; a < 3; a++) {
      // Axes beyond in.dims use offset 0 to match their size and extent of 1.
      int off = a < in.dims ? offset_[a] : 0;
      if (size[a] <= 0 || off + size[a] > extent[a])
        return fail("crop of %d at %d does not fit an extent of %d", size[a], off, extent[a]);
    }
    Mat out = createLike(in.dims, size[0], size[1], size[2]);
    // Offsets for absent axes are zeroed so a stored offset cannot shift the read of a 1-D or 2-D
    // input.
    int ox = offset_[0], oy = in.dims >= 2 ? offset_[1] : 0, oq = in.dims == 3 ? offset_[2] : 0;
    // Each copy moves one row of size[0] floats that starts at column ox, for every kept row and
    // channel.
    for (int q = 0; q < size[2]; q++)
      for (int y = 0; y < size[1]; y++)
        std::memcpy(elementAt(out, 0, y, q), elementAt(in, ox, oy + y, oq + q),
                    static_cast<size_t>(size[0]) * sizeof(float));
    tops[0] = out;
    return 0;
  }

 private:
  int offset_[3];
  int size_[3];
  int far_[3];
};

}  // namespace

std::unique_ptr<Layer> createCrop() { return std::make_unique<Crop>(); }

}  // namespace ncnn
