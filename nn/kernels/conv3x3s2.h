// 3x3 stride-2 convolutions with few input channels (Isa::conv3x3s2): the
// rows of each block of output channels, through the tiles of
// conv3x3s2_tile.h and, on AArch64, the rows of arm/conv3x3s2_neon.h.

#ifndef PELLUCOR_NN_KERNELS_CONV3X3S2_H_
#define PELLUCOR_NN_KERNELS_CONV3X3S2_H_

#include "kernels/arm/conv3x3s2_neon.h"
#include "kernels/conv3x3s2_tile.h"
#include "kernels/epilogue.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

// Output rows [y0, y1) of one block. Without the first scheduling pass:
// it hoists the loads of weights and inputs so far ahead of their
// multiply-adds that the sums spill.
template <int kC, bool kFull, int kCin, typename Finish>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-schedule-insns")))
#endif
void conv3x3s2BlockRows(const Conv3x3s2Plan& p, const float* w, const float* bias, const RowOps* ops,
                        [[maybe_unused]] const float* stage, int rows, int q0, int y0, int y1,
                        const Finish& finish) {
  // Two column vectors per tile for blocks of 8 channels and one for blocks of 16, so a tile
  // always holds 16 sums (8 by 2, or 16 by 1).
  constexpr int kNB = kC >= 16 ? 1 : 2;
  const int out_w = static_cast<int>(p.out_w);
  for (int y = y0; y < y1; y++) {
#if defined(KERNEL_CONV3X3S2_NEON)
    // With exactly three input channels, conv3x3s2RowNeon computes the whole output row, and the
    // tile path below is skipped.
    if constexpr (kCin == 3) {
      conv3x3s2RowNeon<kC>(p, w, bias, ops, stage, q0, y, finish);
      continue;
    }
#endif
    // Wide tiles first, then single vectors, then a partial tail. For example, with out_w 19, VW 4
    // and kNB 2, there are tiles at 0 and 8, no whole vector fits at 16, and the tail stores 3
    // columns.
    int x = 0;
    if (kNB > 1)
      for (; x + kNB * VW <= out_w; x += kNB * VW)
        conv3x3s2Tile<kC, kNB, false, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, 0, finish);
    for (; x + VW <= out_w; x += VW)
      conv3x3s2Tile<kC, 1, false, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, 0, finish);
    if (x < out_w)
      conv3x3s2Tile<kC, 1, true, kFull, kCin>(p, w, bias, ops, rows, q0, y, x, out_w - x, finish);
  }
}

template <int kC, typename Finish>
void conv3x3s2Rows(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1, const Finish& finish) {
  const int k = g.in_c * 9;
  const Conv3x3s2Plan p = {g.in,  g.in_cstep,  static_cast<size_t>(g.in_w), g.in_c,
                           g.out, g.out_cstep, static_cast<size_t>(g.out_w)};
  for (int b = b0; b < b1; b++) {
    // For example, with m 20 and kC 16, block 1 starts at channel 16 and stores only 4 rows; the
    // rest of its channels are padding.
    const int q0 = b * kC;
    const int rows = g.m - q0 < kC ? g.m - q0 : kC;
    // Each packed block holds k * kC weights, tap by tap, with kC channels inside each tap.
    const float* w = g.w_packed + static_cast<size_t>(b) * k * kC;
    // stage starts at zero, so the lanes of padding channels hold zeros when loaded four at a
    // time.
    float bias[kC], stage[3 * kC] = {};
    RowOps ops[kC];
    for (int j = 0; j < kC; j++) {
      bias[j] = j < rows && g.bias ? g.bias[q0 + j] : 0.f;
      // Each channel's uniform multiplier, addend and slope go into three runs of kC floats, which
      // the NEON row loads as vectors and takes by lane.
      if (j < rows && Finish::kStagedTag) {
        ops[j] = uniformRowOps(g.stage, q0 + j);
        stage[j] = ops[j].mul[0];
        stage[kC + j] = ops[j].add[0];
        stage[2 * kC + j] = ops[j].neg[0];
      }
    }
    // Only a full block with three input channels gets the fixed-count instantiation; any other
    // block reads in_c from the plan and stops storing at rows.
    if (rows == kC && g.in_c == 3)
      conv3x3s2BlockRows<kC, true, 3>(p, w, bias, ops, stage, rows, q0, y0, y1, finish);
    else
      conv3x3s2BlockRows<kC, false, 0>(p, w, bias, ops, stage, rows, q0, y0, y1, finish);
    // Activations the finish can't apply in registers run afterwards, over the contiguous span of
    // rows [y0, y1) of each stored channel.
    if (!activatesInRegisters(g.act))
      for (int j = 0; j < rows; j++)
        activateStored(g.act,
                       g.out + static_cast<size_t>(q0 + j) * g.out_cstep + static_cast<size_t>(y0) * g.out_w,
                       static_cast<size_t>(y1 - y0) * g.out_w);
  }
}

template <int kC>
void conv3x3s2WithBlock(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1) {
  // The generic lambda gives one instantiation of conv3x3s2Rows for each finish that withEpilogue
  // chooses.
  withEpilogue(
      g.act, !g.stage.empty(), [&](const auto& epilogue) __attribute__((always_inline)) {
        conv3x3s2Rows<kC>(g, y0, y1, b0, b1, epilogue);
      });
}

void conv3x3s2(const Conv3x3s2Args& g, int y0, int y1, int b0, int b1) {
  // The block size must match the one the weights were packed with.
  if (g.block == 16)
    conv3x3s2WithBlock<16>(g, y0, y1, b0, b1);
  else
    conv3x3s2WithBlock<8>(g, y0, y1, b0, b1);
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_CONV3X3S2_H_
