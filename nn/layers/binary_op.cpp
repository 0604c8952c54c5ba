// BinaryOp: element-wise arithmetic with a scalar, or between two blobs
// with broadcasting. A lower-rank operand is first aligned to the other's
// rank (1-D matching the channel count becomes per channel, otherwise it runs
// along w; 2-D (w, h) against 3-D becomes c = h, h = w, w = 1); then every
// axis of size 1 is repeated. Non-1 sizes that differ are refused.

#include <climits>
#include <cmath>

#include "layer.h"
#include "layers/layer_factories.h"
#include "layers/support/blob_shape.h"
#include "layers/support/parallel.h"
#include "layers/support/vector.h"
#include "mat_storage.h"
#include "thread_team.h"

namespace ncnn {

namespace {

// The order fixes the numbers that parameter key 0 selects; kOpCount bounds the check in
// loadParam.
enum Op { kAdd = 0, kSub, kMul, kDiv, kMax, kMin, kPow, kRSub, kRDiv, kRPow, kAtan2, kRAtan2, kOpCount };

// Scalar form of every op with a as the left operand. The R variants swap operands: kRSub with a
// 3, b 5 gives 2, and kRPow gives 5 to the power 3.
inline float apply(int op, float a, float b) {
  switch (op) {
    case kAdd:
      return a + b;
    case kSub:
      return a - b;
    case kMul:
      return a * b;
    case kDiv:
      return a / b;
    case kMax:
      return a > b ? a : b;
    case kMin:
      return a < b ? a : b;
    case kPow:
      return std::pow(a, b);
    case kRSub:
      return b - a;
    case kRDiv:
      return b / a;
    case kRPow:
      return std::pow(b, a);
    case kAtan2:
      return std::atan2(a, b);
    case kRAtan2:
      return std::atan2(b, a);
    // loadParam refuses ops outside [0, kOpCount), so a loaded layer does not select this.
    default:
      return 0.f;
  }
}

// Add, subtract and multiply run four lanes at a time through vec::map2; every other op goes
// element by element through apply.
void applyRunAny(int op, const float* a, const float* b, float* d, size_t n) {
  switch (op) {
    case kAdd:
      vec::map2(a, b, d, n, [](vec::v4 x, vec::v4 y) { return x + y; });
      break;
    case kSub:
      vec::map2(a, b, d, n, [](vec::v4 x, vec::v4 y) { return x - y; });
      break;
    case kMul:
      vec::map2(a, b, d, n, [](vec::v4 x, vec::v4 y) { return x * y; });
      break;
    default:
      for (size_t i = 0; i < n; i++) d[i] = apply(op, a[i], b[i]);
  }
}

struct Shape3 {
  int w = 1, h = 1, c = 1;
};

// Missing axes count as 1, so a 1-D blob of width 7 reads as 7x1x1.
Shape3 ownShape(const Mat& m) { return Shape3{m.w, m.dims >= 2 ? m.h : 1, m.dims == 3 ? m.c : 1}; }

// The operand's shape as seen against an operand of rank `other_dims`.
Shape3 alignedShape(const Mat& m, const Mat& other) {
  if (m.dims >= other.dims) return ownShape(m);
  Shape3 s;
  // A 1-D operand whose length equals the other's channel count becomes per channel: width 3
  // against 8x8x3 gives (1, 1, 3); width 5 against it gives (5, 1, 1). The channel match is tried
  // first, even when the width also matches.
  if (m.dims == 1 && other.dims == 3) {
    if (m.w == other.c)
      s.c = m.w;
    else
      s.w = m.w;
  } else if (m.dims == 1 && other.dims == 2) {
    if (m.w == other.h)
      s.h = m.w;
    else
      s.w = m.w;
  } else {  // 2-D against 3-D
    // The 2-D operand's rows become channels and its columns become rows: (w 4, h 3) against a 3-D
    // blob gives (1, 4, 3).
    s.c = m.h;
    s.h = m.w;
  }
  return s;
}

class BinaryOp : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    op_ = pd.getInt(0, 0);
    with_scalar_ = pd.getInt(1, 0);
    b_ = pd.getFloat(2, 0.f);
    if (op_ < 0 || op_ >= kOpCount) return fail("operation %d is not supported", op_);
    return 0;
  }
  // A scalar op takes one input and a pair op takes two; each writes one output.
  bool acceptsBlobCounts(int inputs, int outputs) const override {
    return outputs == 1 && (with_scalar_ ? inputs == 1 : inputs == 2);
  }
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
    if (with_scalar_) return forwardScalar(bottoms[0], tops[0], opt);
    return forwardPair(bottoms[0], bottoms[1], tops[0], opt);
  }

  // An addition, subtraction or multiplication by the scalar is an affine
  // step on every channel: it runs as another layer's epilogue, and takes
  // the affine steps after it (the input's normalisation, typically) into
  // its own single pass. Its output may have any channel count, so only
  // layers that fuse onto every count follow it.
  int fusableOutputChannels() const override { return affineScalar() ? INT_MAX : -1; }
  bool fusesOnto(int) const override { return affineScalar(); }
  ChannelForm channelForm() const override {
    return affineScalar() ? ChannelForm::kAffine : ChannelForm::kNone;
  }
  // Add gives (1, b), subtract (1, -b) and multiply (b, 0) as multiplier and offset, so
  // subtracting 3 becomes y = 1*x - 3. The channel index is ignored because the scalar is the same
  // for all.
  void channelCoefficients(int, float* a, float* b) const override {
    *a = op_ == kMul ? b_ : 1.f;
    *b = op_ == kAdd ? b_ : op_ == kSub ? -b_ : 0.f;
  }
  void applyToChannel(float* d, size_t count, int) const override {
    float a, b;
    channelCoefficients(0, &a, &b);
    vec::affine(d, d, count, a, b);
  }
  int forwardFused(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                   const std::vector<const Layer*>& epilogue) const override {
    // Any epilogue layer that is not affine sends the whole chain to the base class's path.
    for (const Layer* e : epilogue)
      if (e->channelForm() != ChannelForm::kAffine) return Layer::forwardFused(bottoms, tops, opt, epilogue);
    Mat& in = bottoms[0];
    if (in.empty()) return fail("empty input");
    Mat out = reuseOrCreate(in);
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    int threads =
        threadsFor(opt.num_threads, static_cast<double>(plane) * in.c / 4, static_cast<size_t>(in.c));
    parallelFor(threads, in.c, [&](int q) {
      float a, b;
      channelCoefficients(q, &a, &b);
      // Composes each following step onto this one: adding 2 (1, 2) then a step (3, 1) gives a =
      // 3, b = 3*2 + 1 = 7, that is y = 3(x + 2) + 1 = 3x + 7, in one pass per channel.
      for (const Layer* e : epilogue) {
        float ea, eb;
        e->channelCoefficients(q, &ea, &eb);
        a *= ea;
        b = ea * b + eb;
      }
      vec::affine(static_cast<const float*>(in.data) + in.cstep * q,
                  static_cast<float*>(out.data) + out.cstep * q, plane, a, b);
    });
    tops[0] = out;
    return 0;
  }

 private:
  // Only these three ops reduce to y = a*x + b; division and the others do not take part in
  // fusion.
  bool affineScalar() const { return with_scalar_ && (op_ == kAdd || op_ == kSub || op_ == kMul); }

  int forwardScalar(Mat& in, Mat& top, const Option& opt) const {
    if (in.empty()) return fail("empty input");
    Mat out = reuseOrCreate(in);
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    const float b = b_;
    const vec::v4 bv = vec::splat(b);
    const int op = op_;
    int threads =
        threadsFor(opt.num_threads, static_cast<double>(plane) * in.c / 4, static_cast<size_t>(in.c));
    parallelFor(threads, in.c, [&](int q) {
      const float* s = static_cast<const float*>(in.data) + in.cstep * q;
      float* d = static_cast<float*>(out.data) + out.cstep * q;
      // The scalar is always the second operand of apply, so kRSub with scalar 5 writes 5 - x.
      if (op == kAdd)
        vec::map(s, d, plane, [bv](vec::v4 x) { return x + bv; });
      else if (op == kSub)
        vec::map(s, d, plane, [bv](vec::v4 x) { return x - bv; });
      else if (op == kMul)
        vec::map(s, d, plane, [bv](vec::v4 x) { return x * bv; });
      else
        for (size_t i = 0; i < plane; i++) d[i] = apply(op, s[i], b);
    });
    top = out;
    return 0;
  }

  int forwardPair(Mat& a, Mat& b, Mat& top, const Option& opt) const {
    if (a.empty() || b.empty()) return fail("empty input");
    Shape3 sa = alignedShape(a, b);
    Shape3 sb = alignedShape(b, a);
    // Each output extent is the larger of the two. Example: (4, 1, 3) and (4, 5, 1) give (4, 5,
    // 3), which both fit; widths 4 and 2 give 4, which the width of 2 does not fit.
    Shape3 so{std::max(sa.w, sb.w), std::max(sa.h, sb.h), std::max(sa.c, sb.c)};
    auto fits = [](int s, int o) { return s == 1 || s == o; };
    if (!fits(sa.w, so.w) || !fits(sa.h, so.h) || !fits(sa.c, so.c) || !fits(sb.w, so.w) ||
        !fits(sb.h, so.h) || !fits(sb.c, so.c))
      return fail("input shapes %dx%dx%d and %dx%dx%d do not broadcast", a.w, a.h, a.c, b.w, b.h, b.c);
    // The output keeps the higher rank of the two inputs.
    const int dims = std::max(a.dims, b.dims);
    // Identical shapes skip broadcasting and run channel by channel with vector ops.
    const bool same = a.dims == b.dims && a.w == b.w && a.h == b.h && a.c == b.c;
    Mat out;
    // With equal shapes an input that MatStorage::isUnique reports becomes the output; each
    // element is read before it is written at the same index, so working in place gives the same
    // result.
    if (same && MatStorage::isUnique(a))
      out = a;
    else if (same && MatStorage::isUnique(b))
      out = b;
    else
      out = createLike(dims, so.w, so.h, so.c);
    const int op = op_;
    if (same) {
      const size_t plane = static_cast<size_t>(a.w) * a.h;
      int threads =
          threadsFor(opt.num_threads, static_cast<double>(plane) * a.c / 4, static_cast<size_t>(a.c));
      parallelFor(threads, a.c, [&](int q) {
        applyRunAny(op, static_cast<const float*>(a.data) + a.cstep * q,
                    static_cast<const float*>(b.data) + b.cstep * q,
                    static_cast<float*>(out.data) + out.cstep * q, plane);
      });
      top = out;
      return 0;
    }
    // Strides of each operand over the output's (x, y, q); 0 repeats.
    auto strides = [](const Mat& m, const Shape3& s, size_t* sx, size_t* sy, size_t* sq) {
      // The operand's memory holds its own shape densely per channel.
      size_t row = static_cast<size_t>(s.w);
      // A 3-D operand steps between channels by cstep; a lower rank has no channel padding, so
      // w*h. A 1-D operand aligned to channels has s = (1, 1, n), so sq becomes 1 and q walks
      // along its width.
      size_t plane = m.dims == 3 ? m.cstep : static_cast<size_t>(s.w) * s.h;
      *sx = s.w == 1 ? 0 : 1;
      *sy = s.h == 1 ? 0 : row;
      *sq = s.c == 1 ? 0 : plane;
    };
    size_t ax, ay, aq, bx, by, bq;
    strides(a, sa, &ax, &ay, &aq);
    strides(b, sb, &bx, &by, &bq);
    // Mat converts to its float data pointer.
    const float* pa = a;
    const float* pb = b;
    for (int q = 0; q < so.c; q++) {
      for (int y = 0; y < so.h; y++) {
        float* d = elementAt(out, 0, y, q);
        const float* ra = pa + aq * q + ay * y;
        const float* rb = pb + bq * q + by * y;
        // A zero stride reads the same element for every x, which is how an axis of size 1
        // repeats.
        for (int x = 0; x < so.w; x++) d[x] = apply(op, ra[ax * x], rb[bx * x]);
      }
    }
    top = out;
    return 0;
  }

  int op_ = 0;
  int with_scalar_ = 0;
  float b_ = 0.f;
};

}  // namespace

std::unique_ptr<Layer> createBinaryOp() { return std::make_unique<BinaryOp>(); }

}  // namespace ncnn
