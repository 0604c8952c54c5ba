// The sliding window of Convolution, ConvolutionDepthWise,
// DeconvolutionDepthWise and Pooling, read from their parameters, and the
// (de)convolutions' check of their weights against window and groups.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_WINDOW_PARAMS_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_WINDOW_PARAMS_H_

#include <cstdio>
#include <string>

#include "param_dict.h"

namespace ncnn {

struct Window {
  int kernel_w = 0, kernel_h = 0;
  int dilation_w = 1, dilation_h = 1;
  int stride_w = 1, stride_h = 1;
  int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
};

// Where a layer type keeps the window: each width at its id and the height
// at id + 10 (the width when absent); the left padding at `pad`, the top,
// right and bottom ones at pad + 10, + 11 and + 12 (top and right default to
// the left one, bottom to the top one). A negative dilation id: the type
// has no dilation (1).
struct WindowIds {
  int kernel, dilation, stride, pad;
};
constexpr WindowIds kConvolutionWindow = {1, 2, 3, 4};
constexpr WindowIds kPoolingWindow = {1, -1, 2, 3};

inline Window readWindow(const ParamDict& pd, const WindowIds& ids) {
  Window w;
  w.kernel_w = pd.getInt(ids.kernel, 0);
  w.kernel_h = pd.getInt(ids.kernel + 10, w.kernel_w);
  if (ids.dilation >= 0) {
    w.dilation_w = pd.getInt(ids.dilation, 1);
    w.dilation_h = pd.getInt(ids.dilation + 10, w.dilation_w);
  }
  w.stride_w = pd.getInt(ids.stride, 1);
  w.stride_h = pd.getInt(ids.stride + 10, w.stride_w);
  w.pad_left = pd.getInt(ids.pad, 0);
  w.pad_right = pd.getInt(ids.pad + 11, w.pad_left);
  w.pad_top = pd.getInt(ids.pad + 10, w.pad_left);
  w.pad_bottom = pd.getInt(ids.pad + 12, w.pad_top);
  return w;
}

// A (de)convolution's weights hold, for each of its outputs, the inputs of
// its group times the kernel. The inputs per group, or 0 with *why set when
// the group does not divide the outputs or the weight count does not fit.
inline int inputsPerGroup(int outputs, int group, int weight_size, const Window& w, std::string* why) {
  char text[128];
  if (group <= 0 || outputs % group != 0) {
    std::snprintf(text, sizeof text, "group %d does not divide %d outputs", group, outputs);
    *why = text;
    return 0;
  }
  const long long per_input = static_cast<long long>(outputs) * w.kernel_w * w.kernel_h;
  if (per_input <= 0 || weight_size <= 0 || weight_size % per_input != 0) {
    std::snprintf(text, sizeof text, "weight size %d does not fit %d outputs of %dx%d", weight_size, outputs,
                  w.kernel_w, w.kernel_h);
    *why = text;
    return 0;
  }
  return static_cast<int>(weight_size / per_input);
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_WINDOW_PARAMS_H_
