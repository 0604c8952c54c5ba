// Splitting a padded plane into its stride phases: phase (py, px) holds the
// padded rows py, py + sh, ... and columns px, px + sw, ... With that layout a
// strided convolution tap is a constant offset into one phase, so strided
// kernels can use the same contiguous loads as stride 1.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_PHASE_SPLIT_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_PHASE_SPLIT_H_

#include <cstddef>

namespace ncnn {

// `src` is a w x h plane; the padded plane has pad_left / pad_top before it
// and pad_value wherever it lies outside `src`. `dst` receives sh * sw phase
// planes of phase_w x phase_h, phase (py, px) at index py * sw + px.
void splitIntoPhases(const float* src, int w, int h, int sw, int sh, int pad_left, int pad_top,
                     float pad_value, int phase_w, int phase_h, float* dst);

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_PHASE_SPLIT_H_
