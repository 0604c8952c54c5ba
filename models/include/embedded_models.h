// The trained networks compiled into the program (see models/CMakeLists.txt).
//
// Each network is an ncnn param text (no terminating zero of its own) and a weight blob,
// each with its byte length beside it. The data is read-only.
#ifndef PELLUCOR_MODELS_EMBEDDED_MODELS_H_
#define PELLUCOR_MODELS_EMBEDDED_MODELS_H_

#include <cstdint>

#define PELLUCOR_DECLARE_EMBEDDED(name)  \
  extern "C" const unsigned char name[]; \
  extern "C" const std::uint32_t name##_len;

PELLUCOR_DECLARE_EMBEDDED(mnet_25_opt_param)
PELLUCOR_DECLARE_EMBEDDED(mnet_25_opt_bin)
PELLUCOR_DECLARE_EMBEDDED(mobilefacenet_param)
PELLUCOR_DECLARE_EMBEDDED(mobilefacenet_bin)
PELLUCOR_DECLARE_EMBEDDED(fl_param)
PELLUCOR_DECLARE_EMBEDDED(fl_bin)
PELLUCOR_DECLARE_EMBEDDED(blink_param)
PELLUCOR_DECLARE_EMBEDDED(blink_bin)
PELLUCOR_DECLARE_EMBEDDED(spoof_param)
PELLUCOR_DECLARE_EMBEDDED(spoof_bin)
PELLUCOR_DECLARE_EMBEDDED(mask_param)
PELLUCOR_DECLARE_EMBEDDED(mask_bin)
PELLUCOR_DECLARE_EMBEDDED(glasses_param)
PELLUCOR_DECLARE_EMBEDDED(glasses_bin)
PELLUCOR_DECLARE_EMBEDDED(mobilenetv2_yolov3_param)
PELLUCOR_DECLARE_EMBEDDED(mobilenetv2_yolov3_bin)
// 250 x 512 float32 projection matrix as a little-endian baseline TIFF.
PELLUCOR_DECLARE_EMBEDDED(pca_250d_tiff)

#undef PELLUCOR_DECLARE_EMBEDDED

#endif  // PELLUCOR_MODELS_EMBEDDED_MODELS_H_
