// A layer of the graph: reads its parameters and weights once, then computes
// its outputs from its inputs. forward() is const so one loaded network can
// serve several extractors at the same time.

#ifndef PELLUCOR_NN_LAYER_H_
#define PELLUCOR_NN_LAYER_H_

#include <memory>
#include <string>
#include <vector>

#include "mat.h"
#include "net.h"
#include "param_dict.h"
#include "weight_reader.h"

namespace ncnn {

class Layer {
 public:
  virtual ~Layer() = default;

  // 0 when the parameters are usable; otherwise logs and returns non-zero.
  virtual int loadParam(const ParamDict& pd) {
    (void)pd;
    return 0;
  }
  // Reads exactly the blobs the parameters declare.
  virtual int loadModel(WeightReader& reader) {
    (void)reader;
    return 0;
  }
  // Whether the layer can take this many inputs and outputs.
  virtual bool acceptsBlobCounts(int inputs, int outputs) const { return inputs == 1 && outputs == 1; }

  // `bottoms` may be overwritten in place where MatStorage::isUnique allows.
  // `tops` arrives sized to the number of outputs.
  virtual int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const = 0;

  std::string type;
  std::string name;
  std::vector<int> bottoms;  // blob indices
  std::vector<int> tops;

 protected:
  // Logs "layer <name> (<type>): <message>" and returns -1.
  int fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// Null for an unknown type name.
std::unique_ptr<Layer> createLayer(const std::string& type);

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYER_H_
