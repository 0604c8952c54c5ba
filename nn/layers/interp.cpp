// Interp: nearest or bilinear resampling of every channel, to a fixed size
// (key 3 height, key 4 width) or by scale factors with truncation.

#include <cmath>
#include <cstring>
#include <vector>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "thread_team.h"

namespace ncnn {

namespace {

constexpr int kMaxExtent = 1 << 15;

class Interp : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    type_ = pd.getInt(0, 0);
    height_scale_ = pd.getFloat(1, 1.f);
    width_scale_ = pd.getFloat(2, 1.f);
    out_h_ = pd.getInt(3, 0);
    out_w_ = pd.getInt(4, 0);
    align_corner_ = pd.getInt(6, 0);
    if (pd.getInt(5, 0) != 0) return fail("dynamic target sizes are not supported");
    if (type_ != 1 && type_ != 2) return fail("resize type %d is not supported", type_);
    if (out_h_ < 0 || out_w_ < 0 || out_h_ > kMaxExtent || out_w_ > kMaxExtent)
      return fail("bad output size");
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& in = bottoms[0];
    if (in.dims != 3) return fail("needs a 3-D input, got %d dimensions", in.dims);
    const bool by_size = out_w_ != 0 && out_h_ != 0;
    double ow = by_size ? out_w_ : std::floor(static_cast<double>(in.w) * width_scale_);
    double oh = by_size ? out_h_ : std::floor(static_cast<double>(in.h) * height_scale_);
    if (!(ow >= 1 && oh >= 1 && ow <= kMaxExtent && oh <= kMaxExtent))
      return fail("output size %gx%g out of range", ow, oh);
    const int out_w = static_cast<int>(ow);
    const int out_h = static_cast<int>(oh);
    Mat& out = tops[0];
    out.create(out_w, out_h, in.c);
    if (type_ == 1) {
      const float rw = by_size ? static_cast<float>(in.w) / out_w : 1.f / width_scale_;
      const float rh = by_size ? static_cast<float>(in.h) / out_h : 1.f / height_scale_;
      std::vector<int> sx(static_cast<size_t>(out_w)), sy(static_cast<size_t>(out_h));
      for (int x = 0; x < out_w; x++)
        sx[static_cast<size_t>(x)] = std::min(static_cast<int>(x * rw), in.w - 1);
      for (int y = 0; y < out_h; y++)
        sy[static_cast<size_t>(y)] = std::min(static_cast<int>(y * rh), in.h - 1);
      // Doubling the width (the usual upsampling by two) repeats each
      // vector's lanes instead of looking every position up.
      bool doubled = true;
      for (int x = 0; x < out_w; x++) doubled = doubled && sx[static_cast<size_t>(x)] == x / 2;
      int threads = threadsFor(opt.num_threads, static_cast<double>(out_w) * out_h * in.c / 4,
                               static_cast<size_t>(in.c));
      // Even widths of 8 or more end on a block of 8 overlapping the one
      // before, so that no position needs a lookup.
      const bool blocks = doubled && out_w >= 8 && out_w % 2 == 0;
      parallelFor(threads, in.c, [&](int q) {
        const float* s = static_cast<const float*>(in.data) + in.cstep * q;
        float* d = static_cast<float*>(out.data) + out.cstep * q;
        for (int y = 0; y < out_h;) {
          // Rows from the same source row: the first is resampled, into the
          // second as well where there are two (doubling), the rest copied.
          int run = 1;
          while (y + run < out_h && sy[static_cast<size_t>(y + run)] == sy[static_cast<size_t>(y)]) run++;
          float* dst = d + static_cast<size_t>(y) * out_w;
          const float* row = s + static_cast<size_t>(sy[static_cast<size_t>(y)]) * in.w;
          int copied = 1;
          if (blocks) {
            float* twin = run >= 2 ? dst + out_w : dst;
            copied = run >= 2 ? 2 : 1;
            auto block = [&](int x) {
              const vec::v4 v = vec::load(row + x / 2);
              const vec::v4 lo = __builtin_shufflevector(v, v, 0, 0, 1, 1);
              const vec::v4 hi = __builtin_shufflevector(v, v, 2, 2, 3, 3);
              vec::store(dst + x, lo);
              vec::store(dst + x + 4, hi);
              vec::store(twin + x, lo);
              vec::store(twin + x + 4, hi);
            };
            int x = 0;
            for (; x + 8 <= out_w; x += 8) block(x);
            if (x < out_w) block(out_w - 8);
          } else {
            int x = 0;
            if (doubled)
              for (; x + 8 <= out_w; x += 8) {
                const vec::v4 v = vec::load(row + x / 2);
                vec::store(dst + x, __builtin_shufflevector(v, v, 0, 0, 1, 1));
                vec::store(dst + x + 4, __builtin_shufflevector(v, v, 2, 2, 3, 3));
              }
            for (; x < out_w; x++) dst[x] = row[sx[static_cast<size_t>(x)]];
          }
          for (int k = copied; k < run; k++)
            std::memcpy(dst + static_cast<size_t>(k) * out_w, dst,
                        static_cast<size_t>(out_w) * sizeof(float));
          y += run;
        }
      });
      return 0;
    }
    std::vector<int> xi, yi;
    std::vector<float> xt, yt;
    coefficients(in.w, out_w, &xi, &xt);
    coefficients(in.h, out_h, &yi, &yt);
    int threads =
        threadsFor(opt.num_threads, static_cast<double>(out_w) * out_h * in.c, static_cast<size_t>(in.c));
    std::vector<float> xs(xt.size());  // the left neighbour's weights
    for (size_t x = 0; x < xt.size(); x++) xs[x] = 1.f - xt[x];
    // The two source rows are blended first, over the input's width, and
    // the blend resampled along the row: one lookup per output position
    // instead of one per source row, and the blend runs in vectors.
    parallelFor(threads, in.c, [&](int q) {
      const float* s = static_cast<const float*>(in.data) + in.cstep * q;
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      std::vector<float> blend(static_cast<size_t>(in.w));
      for (int y = 0; y < out_h; y++) {
        const int y0 = yi[static_cast<size_t>(y)];
        const int y1 = std::min(y0 + 1, in.h - 1);
        const float t = yt[static_cast<size_t>(y)];
        const vec::v4 wt = vec::splat(t), ws = vec::splat(1.f - t);
        vec::map2(s + static_cast<size_t>(y0) * in.w, s + static_cast<size_t>(y1) * in.w, blend.data(),
                  static_cast<size_t>(in.w), [wt, ws](vec::v4 a, vec::v4 b) { return a * ws + b * wt; });
        horizontal(blend.data(), xi, xs, xt, in.w, d + static_cast<size_t>(y) * out_w);
      }
    });
    return 0;
  }

 private:
  // Source index and weight of the right/lower neighbour per output position.
  void coefficients(int in, int out, std::vector<int>* index, std::vector<float>* weight) const {
    index->resize(static_cast<size_t>(out));
    weight->resize(static_cast<size_t>(out));
    for (int o = 0; o < out; o++) {
      float f;
      if (align_corner_)
        f = out == 1 ? 0.f : static_cast<float>(static_cast<double>(o) * (in - 1) / (out - 1));
      else
        f = static_cast<float>((o + 0.5) * (static_cast<double>(in) / out) - 0.5);
      int i = static_cast<int>(std::floor(f));
      float t = f - static_cast<float>(i);
      if (i < 0) {
        i = 0;
        t = 0.f;
      }
      if (i >= in - 1) {
        i = in >= 2 ? in - 2 : 0;
        t = in >= 2 ? 1.f : 0.f;
      }
      (*index)[static_cast<size_t>(o)] = i;
      (*weight)[static_cast<size_t>(o)] = t;
    }
  }

  // xs = 1 - xt.
  static void horizontal(const float* row, const std::vector<int>& xi, const std::vector<float>& xs,
                         const std::vector<float>& xt, int in_w, float* out) {
    const int last = in_w - 1;
    for (size_t x = 0; x < xi.size(); x++) {
      const int i = xi[x];
      const int j = i < last ? i + 1 : last;
      out[x] = row[i] * xs[x] + row[j] * xt[x];
    }
  }

  int type_ = 0;
  float height_scale_ = 1.f, width_scale_ = 1.f;
  int out_h_ = 0, out_w_ = 0, align_corner_ = 0;
};

}  // namespace

std::unique_ptr<Layer> createInterp() { return std::make_unique<Interp>(); }

}  // namespace ncnn
