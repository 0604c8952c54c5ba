// Convolution and ConvolutionDepthWise: one layer class whose forward paths
// live in one file each by family.
//
// Pure depthwise layers (one input and one output channel per group) run a
// direct kernel per channel (depthwise_path.cpp). Everything else is a GEMM
// per group (gemm_paths.cpp): the packed weights (out x in*kh*kw) times the
// input, read directly for 1x1 stride-1 layers and through an im2col panel
// otherwise, or the Winograd, conv3x3s2 and single-position kernels where
// they cost less. convolution.cpp reads the parameters, packs the weights,
// stages the epilogue and picks the family.

#ifndef PELLUCOR_NN_LAYERS_CONVOLUTION_CONVOLUTION_H_
#define PELLUCOR_NN_LAYERS_CONVOLUTION_CONVOLUTION_H_

#include <memory>
#include <mutex>
#include <vector>

#include "kernels/kernels.h"
#include "layer.h"
#include "layers/support/window_params.h"
#include "layers/support/winograd.h"

namespace ncnn {

class Convolution : public Layer {
 public:
  explicit Convolution(bool reads_group) : reads_group_(reads_group) {}

  int loadParam(const ParamDict& pd) override;
  int loadModel(WeightReader& reader) override;
  int fusableOutputChannels() const override { return num_output_; }
  bool chainsInto(const Layer& next) const override;
  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override;
  int forwardFused(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                   const std::vector<const Layer*>& epi) const override;

 private:
  // An epilogue of per-channel affine layers, composed into one multiply-add
  // per channel, followed by at most one rectifier, in the per-row form the
  // kernels apply in registers. Composing rounds differently from running the
  // affine layers one by one (within a few units in the last place); a single
  // affine layer is taken unchanged.
  struct StagedEpilogue {
    std::vector<const Layer*> layers;
    std::vector<float> mul, add, neg;
    kernels::RowStage stage;
  };
  using Staged = std::shared_ptr<const StagedEpilogue>;

  bool isPointwise() const {
    return !depthwise_ && win_.kernel_w == 1 && win_.kernel_h == 1 && win_.stride_w == 1 &&
           win_.stride_h == 1 && win_.pad_left == 0 && win_.pad_right == 0 && win_.pad_top == 0 &&
           win_.pad_bottom == 0;
  }

  // 3x3 stride-1 layers with enough channels each way for the transforms
  // around the 36 products to cost less than the multiplications they save.
  bool winogradShape() const {
    return group_ == 1 && win_.kernel_w == 3 && win_.kernel_h == 3 && win_.stride_w == 1 &&
           win_.stride_h == 1 && win_.dilation_w == 1 && win_.dilation_h == 1 && inputs_per_group_ >= 16 &&
           num_output_ >= 16;
  }

  // 3x3 stride-2 layers on few input channels (a network's first layer).
  bool conv3x3s2Shape() const {
    return group_ == 1 && win_.kernel_w == 3 && win_.kernel_h == 3 && win_.stride_w == 2 &&
           win_.stride_h == 2 && win_.dilation_w == 1 && win_.dilation_h == 1 && inputs_per_group_ <= 4;
  }

  bool fastDepthwise() const {
    return win_.kernel_w == 3 && win_.kernel_h == 3 && win_.dilation_w == 1 && win_.dilation_h == 1 &&
           win_.stride_w == win_.stride_h && (win_.stride_w == 1 || win_.stride_w == 2);
  }

  // convolution.cpp: the 1x1 layer chained with the depthwise one that
  // reads it, and the epilogue in registers.
  int forwardChained(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                     const std::vector<const Layer*>& own, const Convolution& dw,
                     const std::vector<const Layer*>& after) const;
  Staged stageEpilogue(const std::vector<const Layer*>& epi) const;

  // depthwise_path.cpp
  int forwardDepthwise(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                       const kernels::RowStage& stage) const;

  // gemm_paths.cpp
  void pointwiseRows(const Mat& in, int r0, int r1, float* c, size_t ldc,
                     const std::vector<const Layer*>& epi, const kernels::RowStage& stage,
                     std::vector<float>* tail) const;
  void forwardGemm(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                   const kernels::RowStage& stage) const;
  kernels::GemmArgs gemmArgs(int g, float* c, size_t ldc,
                             const kernels::RowStage& stage = kernels::RowStage()) const;
  int rowBlocks(int n_panels, int threads) const;
  static void itemRange(long long item, int m_blocks, int n_panels, int m_panels, int* g, int* np, int* mp0,
                        int* mp1);
  void forwardConv3x3s2(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                        const kernels::RowStage& stage) const;
  void forwardSinglePosition(const Mat& in, Mat& out, const std::vector<const Layer*>& epi) const;
  void forwardDirect(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                     const kernels::RowStage& stage) const;
  const float* columnsPacked(int g) const;
  void forwardColumns(const float* b_group, size_t group_stride, const size_t* row_offsets, const int* cols,
                      Mat& out, int threads_wanted, const std::vector<const Layer*>& epi,
                      const kernels::RowStage& stage) const;
  void forwardShifted(const Mat& in, Mat& out, const Option& opt, const std::vector<const Layer*>& epi,
                      const kernels::RowStage& stage) const;
  void splitPhases(const float* src, int w, int h, int phase_w, int phase_h, float* dst) const;

  bool reads_group_;
  int num_output_ = 0;
  Window win_;
  float pad_value_ = 0.f;
  int bias_term_ = 0, weight_data_size_ = 0, group_ = 1, inputs_per_group_ = 0;
  kernels::Activation act_;
  Mat weight_;
  Mat bias_;
  bool depthwise_ = false;
  const kernels::Isa* isa_ = nullptr;
  std::vector<std::vector<float>> packed_;  // per group
  Winograd43 winograd_;                     // prepared for the layers of winogradShape()
  std::vector<float> packed_conv3x3s2_;     // for the layers of conv3x3s2Shape() where conv3x3s2 pays
  mutable std::once_flag columns_once_;
  mutable std::vector<std::vector<float>> packed_columns_;  // per group, see columnsPacked
  mutable std::mutex staged_mutex_;
  mutable Staged staged_;  // the last epilogue staged, see stageEpilogue
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_CONVOLUTION_CONVOLUTION_H_
