// 3x3 stride-1 convolution by Winograd's minimal filtering, F(4x4, 3x3):
// each 4x4 block of outputs comes from a 6x6 block of input through 36
// multiplications per channel pair instead of 144. The products of all
// channel pairs are 36 GEMMs (one per position of the 6x6 transform) on the
// runtime's kernels; the transforms around them take four tiles at a time,
// one per vector lane.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_WINOGRAD_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_WINOGRAD_H_

#include <vector>

#include "kernels/kernels.h"
#include "mat.h"

namespace ncnn {

class Winograd43 {
 public:
  // weights: outputs x inputs x 3 x 3, transformed and packed for isa.
  void prepare(const kernels::Isa& isa, const float* weights, int outputs, int inputs);
  bool ready() const { return isa_ != nullptr; }

  // Whether an out_w x out_h output costs fewer instructions this way than
  // by the direct GEMM, counting the columns each pads its panels to, the
  // transforms and what each costs whatever the plane.
  bool pays(int out_w, int out_h) const;

  // out (out_w x out_h x outputs, created) from in read as if padded by
  // pad_left columns and pad_top rows of pad_value before it (and as much
  // after as the output needs), then bias, act and stage per channel.
  void forward(const Mat& in, int pad_left, int pad_top, float pad_value, Mat& out, const float* bias,
               const kernels::Activation& act, const kernels::RowStage& stage, int threads) const;

 private:
  const kernels::Isa* isa_ = nullptr;
  int outputs_ = 0, inputs_ = 0;
  std::vector<std::vector<float>> packed_;  // per transform position, packed by isa.pack_a
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_WINOGRAD_H_
