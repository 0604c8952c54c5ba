// Reading the fused activation keys (9 type, 10 parameters) of the
// convolution family and InnerProduct.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_FUSED_ACTIVATION_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_FUSED_ACTIVATION_H_

#include <vector>

#include "kernels/activation.h"
#include "param_dict.h"

namespace ncnn {

// False when the type is unknown or its parameters are missing.
inline bool readActivation(const ParamDict& pd, kernels::Activation* act) {
  act->type = pd.getInt(9, 0);
  std::vector<float> params = pd.getFloatArray(10);
  size_t needed = 0;
  switch (act->type) {
    case 0:
    case 1:
    case 4:
    case 5:
      needed = 0;
      break;
    case 2:
      needed = 1;
      break;
    case 3:
    case 6:
      needed = 2;
      break;
    default:
      return false;
  }
  if (params.size() < needed) return false;
  if (needed >= 1) act->p0 = params[0];
  if (needed >= 2) act->p1 = params[1];
  return true;
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_FUSED_ACTIVATION_H_
