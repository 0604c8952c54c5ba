// The 3x3 depthwise kernel: every padding, planes against inaccessible
// pages, and the activation and stage it applies.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/kernels.h"
#include "layer_fixture.h"
#include "net.h"
#include "net_fixture.h"

namespace {

// One read-write page between two inaccessible ones: a plane placed against
// either end of it faults on the first access past that end.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && mprotect(static_cast<char*>(p) + size_, size_, PROT_READ | PROT_WRITE) == 0)
      base_ = static_cast<char*>(p);
    else if (p != MAP_FAILED)
      munmap(p, 3 * size_);
  }
  ~GuardedPage() {
    if (base_) munmap(base_, 3 * size_);
  }
  bool ok() const { return base_ != nullptr; }
  float* begin() const { return reinterpret_cast<float*>(base_ + size_); }
  float* end() const { return reinterpret_cast<float*>(base_ + 2 * size_); }
  // n floats from the page's start, or ending at its end.
  float* place(size_t n, bool at_end) const { return at_end ? end() - n : begin(); }

 private:
  size_t size_;
  char* base_ = nullptr;
};

// The 3x3 depthwise kernel reads its zero padding implicitly and masks loads
// and stores at the plane edges. Every padding on every side (also unequal
// ones), widths below, at and past the vector spans (and 56, the widest row
// that has a kernel of its own; 63 and 89, where a stride-2 vector of
// sixteen floats would read the column after the row or lies inside it), and
// planes against an inaccessible page on either side: the plain sum, and
// nothing outside either plane read or written. Seven rows let a narrow
// plane's vectors span several rows.
TEST(DepthwiseKernelTest, StaysInsideBothPlanesForAnyPadding) {
  GuardedPage in_page, out_page;
  ASSERT_TRUE(in_page.ok() && out_page.ok());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  float w9[9];
  for (float& v : w9) v = dist(rng);
  const float bias = 0.25f, untouched = 1e30f;
  const ncnn::kernels::Activation none;
  const ncnn::kernels::RowStage no_stage;
  std::vector<int> widths = {56, 63, 89};
  for (int w = 1; w <= 40; w++) widths.push_back(w);
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (int stride = 1; stride <= 2; stride++)
      for (const int in_h : {1, 2, 3, 7})
        for (const int in_w : widths)
          for (int pads = 0; pads < 81; pads++) {
            const int left = pads % 3, right = pads / 3 % 3, top = pads / 9 % 3, bottom = pads / 27;
            if (in_w + left + right < 3 || in_h + top + bottom < 3) continue;
            const int out_w = (in_w + left + right - 3) / stride + 1,
                      out_h = (in_h + top + bottom - 3) / stride + 1;
            const size_t in_n = static_cast<size_t>(in_w) * in_h, out_n = static_cast<size_t>(out_w) * out_h;
            for (const bool at_end : {false, true}) {
              float* in = in_page.place(in_n, at_end);
              for (size_t i = 0; i < in_n; i++) in[i] = dist(rng);
              std::fill(out_page.begin(), out_page.end(), untouched);
              float* out = out_page.place(out_n, at_end);
              isa.depthwise3x3(in, in_w, in_h, stride, left, top, out, out_w, out_h, w9, bias, none, no_stage,
                               0);
              const std::string where = std::string(isa.name) + " stride " + std::to_string(stride) +
                                        " input " + std::to_string(in_w) + "x" + std::to_string(in_h) +
                                        " pads l" + std::to_string(left) + " r" + std::to_string(right) +
                                        " t" + std::to_string(top) + " b" + std::to_string(bottom);
              for (const float* p = out_page.begin(); p < out_page.end(); p++)
                if ((p < out || p >= out + out_n) && *p != untouched)
                  FAIL() << where << ": wrote outside the output";
              for (int y = 0; y < out_h; y++)
                for (int x = 0; x < out_w; x++) {
                  double want = bias;
                  for (int ky = 0; ky < 3; ky++)
                    for (int kx = 0; kx < 3; kx++) {
                      const int iy = y * stride + ky - top, ix = x * stride + kx - left;
                      if (iy >= 0 && iy < in_h && ix >= 0 && ix < in_w)
                        want +=
                            static_cast<double>(in[static_cast<size_t>(iy) * in_w + ix]) * w9[ky * 3 + kx];
                    }
                  const float got = out[static_cast<size_t>(y) * out_w + x];
                  if (std::fabs(got - want) > 1e-5)
                    FAIL() << where << ": output " << x << "," << y << " is " << got << ", not " << want;
                }
            }
          }
  }
}

// The activation and the per-channel stage applied by the 3x3 depthwise
// kernel, each combination the layers can ask for, against the plain loop:
// narrow and wide planes at stride 1, and stride 2.
TEST(DepthwiseKernelTest, AppliesTheActivationAndTheStage) {
  struct Plane {
    int w, h, stride;
  };
  const Plane planes[] = {{7, 5, 1}, {14, 14, 1}, {28, 3, 1}, {56, 4, 1}, {37, 6, 1}, {30, 7, 2}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  float w9[9];
  for (float& v : w9) v = dist(rng);
  const float bias = 0.1f;
  // Row 1 of the stage is the channel's.
  const float mul[2] = {0.f, 1.5f}, add[2] = {0.f, -0.25f}, neg[2] = {0.f, 0.2f};
  struct Stage {
    bool mul, neg, relu;
  };
  const Stage stages[] = {{false, false, false}, {true, false, false}, {true, true, false},
                          {true, false, true},   {false, true, false}, {false, false, true}};
  for (const std::string& variant : nntest::kKernelVariants) {
    if (!ncnn::kernels::forceIsa(variant.c_str())) continue;
    const ncnn::kernels::Isa& isa = ncnn::kernels::isa();
    ncnn::kernels::forceIsa(nullptr);
    for (const Plane& pl : planes)
      for (const int act_type : {0, 1, 2, 3})
        for (const Stage& st : stages) {
          if (act_type == 2 && (st.mul || st.neg || st.relu)) continue;
          ncnn::kernels::Activation act;
          act.type = act_type;
          act.p0 = act_type == 2 ? 0.1f : -0.5f;
          act.p1 = 0.5f;
          ncnn::kernels::RowStage stage;
          stage.mul = st.mul ? mul : nullptr;
          stage.add = st.mul ? add : nullptr;
          stage.neg = st.neg ? neg : nullptr;
          stage.relu = st.relu;
          const int out_w = (pl.w - 1) / pl.stride + 1, out_h = (pl.h - 1) / pl.stride + 1;
          std::vector<float> in(static_cast<size_t>(pl.w) * pl.h), out(static_cast<size_t>(out_w) * out_h);
          for (float& v : in) v = dist(rng);
          isa.depthwise3x3(in.data(), pl.w, pl.h, pl.stride, 1, 1, out.data(), out_w, out_h, w9, bias, act,
                           stage, 1);
          const std::string where = std::string(isa.name) + " " + std::to_string(pl.w) + "x" +
                                    std::to_string(pl.h) + " stride " + std::to_string(pl.stride) +
                                    " activation " + std::to_string(act_type) + " stage " +
                                    std::to_string(&st - stages);
          for (int y = 0; y < out_h; y++)
            for (int x = 0; x < out_w; x++) {
              float sum = bias;
              for (int ky = 0; ky < 3; ky++)
                for (int kx = 0; kx < 3; kx++) {
                  const int iy = y * pl.stride + ky - 1, ix = x * pl.stride + kx - 1;
                  if (iy >= 0 && iy < pl.h && ix >= 0 && ix < pl.w)
                    sum += in[static_cast<size_t>(iy) * pl.w + ix] * w9[ky * 3 + kx];
                }
              float want = ncnn::kernels::activate(act, sum);
              if (st.mul) want = mul[1] * want + add[1];
              if (st.neg)
                want = std::max(want, 0.f) + neg[1] * std::min(want, 0.f);
              else if (st.relu)
                want = std::max(want, 0.f);
              const float got = out[static_cast<size_t>(y) * out_w + x];
              if (std::fabs(got - want) > 1e-5f)
                FAIL() << where << ": output " << x << "," << y << " is " << got << ", not " << want;
            }
        }
  }
}

}  // namespace
