// Parser of the param text: the magic line, the layer and blob counts, then
// one line per layer. Reads at most `len` bytes and stops early at a zero
// byte, so unterminated embedded text is safe.

#ifndef PELLUCOR_NN_PARAM_PARSER_H_
#define PELLUCOR_NN_PARAM_PARSER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "param_dict.h"

namespace ncnn {

struct LayerSpec {
  std::string type;
  std::string name;
  std::vector<std::string> bottoms;
  std::vector<std::string> tops;
  ParamDict params;
  int line = 0;  // 1-based line of the text, for error messages
};

struct ParamText {
  int blob_count = 0;
  std::vector<LayerSpec> layers;
};

// 0 on success; otherwise logs one line naming the line number and the fault.
int parseParamText(const char* mem, size_t len, ParamText* out);

}  // namespace ncnn

#endif  // PELLUCOR_NN_PARAM_PARSER_H_
