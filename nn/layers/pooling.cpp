// Pooling: max or average, windows or global. Output size by pad_mode:
// 0 rounds up (an extra tail pad), 1 rounds down, 2/3 pad automatically
// ("same", the larger half last or first). Max pooling pads with -FLT_MAX.

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "buffer_pool.h"
#include "kernels/kernels.h"
#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "layers/support/window_params.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// n < 4 floats from `from` to `to`, written out: as a loop the compiler
// calls memcpy for them, which costs more than the copy.
inline void copyFew(const float* from, float* to, int n) {
  if (n > 0) to[0] = from[0];
  if (n > 1) to[1] = from[1];
  if (n > 2) to[2] = from[2];
}

// Output rows [0, rows) of 2x2 stride-2 max pooling, columns [0, n) of each:
// out[y * out_w + x] is the maximum of the window at rows 2y, 2y + 1 and
// columns 2x, 2x + 1 of the in_w wide plane `in`; 2n <= in_w.
inline void maxPairs(const kernels::Isa& isa, const float* in, int in_w, float* out, int out_w, int n,
                     int rows) {
  if (n <= 0) return;
#if defined(__aarch64__)
  // Loads that part even from odd columns pair them without shuffles, and the
  // rows of these small planes are too short to pay for a call each.
  (void)isa;
  for (int y = 0; y < rows; y++, in += 2 * static_cast<size_t>(in_w), out += out_w) {
    const float* r0 = in;
    const float* r1 = in + in_w;
    int x = 0;
    for (; x + 8 <= n; x += 8) {
      const float32x4x2_t a0 = vld2q_f32(r0 + 2 * x), b0 = vld2q_f32(r1 + 2 * x);
      const float32x4x2_t a1 = vld2q_f32(r0 + 2 * x + 8), b1 = vld2q_f32(r1 + 2 * x + 8);
      vst1q_f32(out + x, vmaxq_f32(vmaxq_f32(a0.val[0], a0.val[1]), vmaxq_f32(b0.val[0], b0.val[1])));
      vst1q_f32(out + x + 4, vmaxq_f32(vmaxq_f32(a1.val[0], a1.val[1]), vmaxq_f32(b1.val[0], b1.val[1])));
    }
    if (x + 4 <= n) {
      const float32x4x2_t a = vld2q_f32(r0 + 2 * x), b = vld2q_f32(r1 + 2 * x);
      vst1q_f32(out + x, vmaxq_f32(vmaxq_f32(a.val[0], a.val[1]), vmaxq_f32(b.val[0], b.val[1])));
      x += 4;
    }
    // At most three left: no loop, which the compiler would vectorise again
    // behind checks that cost more than these few values.
    if (x + 2 <= n) {
      const float32x2x2_t a = vld2_f32(r0 + 2 * x), b = vld2_f32(r1 + 2 * x);
      vst1_f32(out + x, vmax_f32(vmax_f32(a.val[0], a.val[1]), vmax_f32(b.val[0], b.val[1])));
      x += 2;
    }
    if (x < n) out[x] = std::max(std::max(r0[2 * x], r0[2 * x + 1]), std::max(r1[2 * x], r1[2 * x + 1]));
  }
#else
  for (int y = 0; y < rows; y++, in += 2 * static_cast<size_t>(in_w), out += out_w)
    isa.max_pool_2x2_row(in, in + in_w, in_w, out, n);
#endif
}

class Pooling : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    type_ = pd.getInt(0, 0);
    win_ = readWindow(pd, kPoolingWindow);
    global_ = pd.getInt(4, 0);
    pad_mode_ = pd.getInt(5, 0);
    count_include_pad_ = pd.getInt(6, 0);
    if (pd.getInt(7, 0) != 0) return fail("adaptive pooling is not supported");
    if (type_ != 0 && type_ != 1) return fail("unknown pooling type %d", type_);
    if (pad_mode_ < 0 || pad_mode_ > 3) return fail("unknown pad mode %d", pad_mode_);
    if (!global_ && (win_.kernel_w <= 0 || win_.kernel_h <= 0 || win_.stride_w <= 0 || win_.stride_h <= 0 ||
                     win_.kernel_w > 4096 || win_.kernel_h > 4096))
      return fail("kernel and stride must be positive");
    if (win_.pad_left < 0 || win_.pad_right < 0 || win_.pad_top < 0 || win_.pad_bottom < 0 ||
        win_.pad_left > 4096 || win_.pad_right > 4096 || win_.pad_top > 4096 || win_.pad_bottom > 4096)
      return fail("negative padding");
    return 0;
  }

  // No weights; the kernel variant is taken here, as the other layers do.
  int loadModel(WeightReader&) override {
    isa_ = &kernels::isa();
    return 0;
  }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    const Mat& in = bottoms[0];
    if (in.dims != 3) return fail("needs a 3-D input, got %d dimensions", in.dims);
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    if (global_) {
      Mat& out = tops[0];
      out.create(in.c);
      for (int q = 0; q < in.c; q++) {
        const float* s = static_cast<const float*>(in.data) + in.cstep * q;
        float v = type_ == 0 ? -FLT_MAX : 0.f;
        for (size_t i = 0; i < plane; i++) v = type_ == 0 ? std::max(v, s[i]) : v + s[i];
        out[static_cast<size_t>(q)] = type_ == 0 ? v : v / static_cast<float>(plane);
      }
      return 0;
    }
    int pl = win_.pad_left, pr = win_.pad_right, pt = win_.pad_top, pb = win_.pad_bottom;
    if (pad_mode_ == 0) {
      // Widen the far side so that a last partial window still counts.
      int rw = (in.w + pl + pr - win_.kernel_w) % win_.stride_w;
      int rh = (in.h + pt + pb - win_.kernel_h) % win_.stride_h;
      if (in.w + pl + pr >= win_.kernel_w && rw != 0) pr += win_.stride_w - rw;
      if (in.h + pt + pb >= win_.kernel_h && rh != 0) pb += win_.stride_h - rh;
    } else if (pad_mode_ >= 2) {
      int tw = win_.kernel_w + (in.w - 1) / win_.stride_w * win_.stride_w - in.w;
      int th = win_.kernel_h + (in.h - 1) / win_.stride_h * win_.stride_h - in.h;
      pl = pr = pt = pb = 0;
      if (tw > 0) {
        pl = pad_mode_ == 2 ? tw / 2 : tw - tw / 2;
        pr = tw - pl;
      }
      if (th > 0) {
        pt = pad_mode_ == 2 ? th / 2 : th - th / 2;
        pb = th - pt;
      }
    }
    const int padded_w = in.w + pl + pr;
    const int padded_h = in.h + pt + pb;
    if (padded_w < win_.kernel_w || padded_h < win_.kernel_h)
      return fail("input %dx%d is smaller than the %dx%d window", in.w, in.h, win_.kernel_w, win_.kernel_h);
    const int out_w = (padded_w - win_.kernel_w) / win_.stride_w + 1;
    const int out_h = (padded_h - win_.kernel_h) / win_.stride_h + 1;
    Mat& out = tops[0];
    out.create(out_w, out_h, in.c);
    // Average divisor: window cells inside the input (explicit pads and the
    // round-up tail excluded), or the whole window when asked to include pads.
    // The automatic pads of modes 2/3 always count.
    const bool same_mode = pad_mode_ >= 2;
    double work = static_cast<double>(out_w) * out_h * in.c * win_.kernel_w * win_.kernel_h;
    int threads = threadsFor(opt.num_threads, work, static_cast<size_t>(in.c));
    // 2x2 max windows of stride 2 that lie inside the input (all of them but
    // a rounded-up tail) take the vector kernel.
    const bool pairs = type_ == 0 && win_.kernel_w == 2 && win_.kernel_h == 2 && win_.stride_w == 2 &&
                       win_.stride_h == 2 && pl == 0 && pt == 0;
    const int pair_w = pairs ? std::min(out_w, in.w / 2) : 0;
    const int pair_h = pairs ? std::min(out_h, in.h / 2) : 0;
    const kernels::Isa& isa = *isa_;
    // A maximum is exact in any order, so a larger max window is taken as a
    // pass over each window's columns and then one over its rows: k + k
    // comparisons per output instead of k * k.
    const bool separable = type_ == 0 && !pairs && win_.kernel_w * win_.kernel_h > 4;
    if (separable && win_.stride_w == 1 && win_.stride_h == 1) {
      const StrideOneFrame f = strideOneFrame(out_w, out_h);
      forEachRange(threads, in.c, [&](int q0, int q1) {
        ScratchBuffer scratch(f.floats());
        for (int q = q0; q < q1; q++)
          maxStrideOne(static_cast<const float*>(in.data) + in.cstep * q, in.w, in.h, pl, pt, out_w, out_h, f,
                       scratch.data(), static_cast<float*>(out.data) + out.cstep * q);
      });
      return 0;
    }
    const size_t row_max_plane = static_cast<size_t>(in.h) * out_w;
    ScratchBuffer row_max(separable ? row_max_plane * in.c : 0);
    parallelFor(threads, in.c, [&](int q) {
      const float* s = static_cast<const float*>(in.data) + in.cstep * q;
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      if (separable) {
        maxSeparable(s, in.w, in.h, pl, pt, out_w, out_h, row_max.data() + row_max_plane * q, d);
        return;
      }
      maxPairs(isa, s, in.w, d, out_w, pair_w, pair_h);
      // The windows the pairs leave: a rounded-up last column and row, or all.
      for (int oy = pair_w == out_w ? pair_h : 0; oy < out_h; oy++) {
        const int y0 = oy * win_.stride_h - pt;
        const int ya = std::max(y0, 0), yb = std::min(y0 + win_.kernel_h, in.h);
        for (int ox = oy < pair_h ? pair_w : 0; ox < out_w; ox++) {
          const int x0 = ox * win_.stride_w - pl;
          const int xa = std::max(x0, 0), xb = std::min(x0 + win_.kernel_w, in.w);
          float v;
          if (type_ == 0) {
            v = -FLT_MAX;
            for (int y = ya; y < yb; y++)
              for (int x = xa; x < xb; x++) v = std::max(v, s[static_cast<size_t>(y) * in.w + x]);
          } else {
            float sum = 0.f;
            for (int y = ya; y < yb; y++)
              for (int x = xa; x < xb; x++) sum += s[static_cast<size_t>(y) * in.w + x];
            int area;
            if (count_include_pad_) {
              area = win_.kernel_w * win_.kernel_h;
            } else if (same_mode) {
              int wa = std::min(x0 + win_.kernel_w, in.w + pr) - std::max(x0, -pl);
              int ha = std::min(y0 + win_.kernel_h, in.h + pb) - std::max(y0, -pt);
              area = wa * ha;
            } else {
              area = (xb - xa) * (yb - ya);
            }
            v = area > 0 ? sum / static_cast<float>(area) : 0.f;
          }
          d[static_cast<size_t>(oy) * out_w + ox] = v;
        }
      }
    });
    return 0;
  }

 private:
  // The plane framed by -FLT_MAX for stride-1 windows: `w` x `h` floats,
  // each row wide enough that the windows of whole vectors of outputs stay
  // inside it, then the `h` rows of column maxima, `row` floats apart.
  struct StrideOneFrame {
    int w, h, row;
    size_t floats() const { return static_cast<size_t>(h) * (w + row); }
  };

  StrideOneFrame strideOneFrame(int out_w, int out_h) const {
    const int row = (out_w + 3) & ~3;
    return {row + win_.kernel_w - 1, out_h + win_.kernel_h - 1, row};
  }

  // Stride-1 max pooling of one w x h plane, the same values as the clipped
  // windows of maxSeparable: a frame of -FLT_MAX never wins a window that
  // holds any of the plane, and gives -FLT_MAX to one that holds none. In
  // the frame every window is whole, so both passes run over four outputs
  // at a time without clipping.
  void maxStrideOne(const float* s, int w, int h, int pl, int pt, int out_w, int out_h,
                    const StrideOneFrame& f, float* scratch, float* d) const {
    float* framed = scratch;
    float* rows = scratch + static_cast<size_t>(f.h) * f.w;
    const int x0 = std::max(0, -pl), x1 = std::min(w, f.w - pl);
    for (int y = 0; y < f.h; y++) {
      float* fr = framed + static_cast<size_t>(y) * f.w;
      std::fill(fr, fr + f.w, -FLT_MAX);
      const int iy = y - pt;
      if (iy < 0 || iy >= h || x1 <= x0) continue;
      // Rows this short cost more to hand to memcpy than to copy.
      const float* sr = s + static_cast<size_t>(iy) * w;
      int x = x0;
      for (; x + 4 <= x1; x += 4) vec::store(fr + x + pl, vec::load(sr + x));
      copyFew(sr + x, fr + x + pl, x1 - x);
    }
    for (int y = 0; y < f.h; y++) {
      const float* fr = framed + static_cast<size_t>(y) * f.w;
      float* tr = rows + static_cast<size_t>(y) * f.row;
      switch (win_.kernel_w) {
        case 3:
          windowMax<3>(fr, 1, tr, f.row, win_.kernel_w);
          break;
        case 5:
          windowMax<5>(fr, 1, tr, f.row, win_.kernel_w);
          break;
        case 9:
          windowMax<9>(fr, 1, tr, f.row, win_.kernel_w);
          break;
        default:
          windowMax<0>(fr, 1, tr, f.row, win_.kernel_w);
          break;
      }
    }
    for (int oy = 0; oy < out_h; oy++) {
      float* dr = d + static_cast<size_t>(oy) * out_w;
      const float* tr = rows + static_cast<size_t>(oy) * f.row;
      const int whole = out_w & ~3;
      switch (win_.kernel_h) {
        case 3:
          windowMax<3>(tr, f.row, dr, whole, win_.kernel_h);
          break;
        case 5:
          windowMax<5>(tr, f.row, dr, whole, win_.kernel_h);
          break;
        case 9:
          windowMax<9>(tr, f.row, dr, whole, win_.kernel_h);
          break;
        default:
          windowMax<0>(tr, f.row, dr, whole, win_.kernel_h);
          break;
      }
      if (whole < out_w) {
        // The last few outputs of the row: a whole vector past them would
        // reach the next row, or past the plane.
        float last[4];
        windowMax<0>(tr + whole, f.row, last, 4, win_.kernel_h);
        copyFew(last, dr + whole, out_w - whole);
      }
    }
  }

  // out[x] = the maximum of in[x + t * step] over t < k, for x in [0, n)
  // in steps of four (n a multiple of four); kK is k when known at compile
  // time, which unrolls the taps.
  template <int kK>
  static void windowMax(const float* in, size_t step, float* out, int n, int k) {
    if (kK > 0) k = kK;
    for (int x = 0; x < n; x += 4) {
      vec::v4 m = vec::load(in + x);
      for (int t = 1; t < k; t++) m = vec::vmax(m, vec::load(in + x + t * step));
      vec::store(out + x, m);
    }
  }

  // Max pooling of one w x h plane into out_w x out_h, windows clipped to
  // the plane as in the direct loop (an empty window gives -FLT_MAX). `rows`
  // holds h x out_w floats: each row's maxima over the windows' columns.
  void maxSeparable(const float* s, int w, int h, int pl, int pt, int out_w, int out_h, float* rows,
                    float* d) const {
    for (int y = 0; y < h; y++) {
      const float* sr = s + static_cast<size_t>(y) * w;
      float* tr = rows + static_cast<size_t>(y) * out_w;
      for (int ox = 0; ox < out_w; ox++) {
        const int x0 = ox * win_.stride_w - pl;
        const int xa = std::max(x0, 0), xb = std::min(x0 + win_.kernel_w, w);
        float v = -FLT_MAX;
        for (int x = xa; x < xb; x++) v = std::max(v, sr[x]);
        tr[ox] = v;
      }
    }
    for (int oy = 0; oy < out_h; oy++) {
      const int y0 = oy * win_.stride_h - pt;
      const int ya = std::max(y0, 0), yb = std::min(y0 + win_.kernel_h, h);
      float* dr = d + static_cast<size_t>(oy) * out_w;
      std::fill(dr, dr + out_w, -FLT_MAX);
      for (int y = ya; y < yb; y++) {
        const float* tr = rows + static_cast<size_t>(y) * out_w;
        for (int ox = 0; ox < out_w; ox++) dr[ox] = std::max(dr[ox], tr[ox]);
      }
    }
  }

  int type_ = 0;
  Window win_;
  int global_ = 0, pad_mode_ = 0, count_include_pad_ = 0;
  const kernels::Isa* isa_ = &kernels::isa();
};

}  // namespace

std::unique_ptr<Layer> createPooling() { return std::make_unique<Pooling>(); }

}  // namespace ncnn
