// libFuzzer entry for the param text and weight loaders (built and run by
// scripts/fuzz_nn.sh, not part of the CTest suite).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks how many weight bytes follow the text, so that
  // truncated weight files are explored as well.
  if (size < 1) return 0;
  const size_t weight_bytes = static_cast<size_t>(data[0]) * 64;
  ncnn::Net net;
  if (net.load_param_mem(reinterpret_cast<const char*>(data + 1), size - 1) != 0) return 0;
  std::vector<unsigned char> weights(weight_bytes, 0);
  net.load_model(weights.data(), weights.size());
  return 0;
}
