// The loaded network: layers in file order (every input is produced by an
// earlier layer) and the blobs between them.

#ifndef PELLUCOR_NN_GRAPH_H_
#define PELLUCOR_NN_GRAPH_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "layer.h"

namespace ncnn {

class Graph {
 public:
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<std::string> blob_names;
  std::vector<int> producer;        // layer index per blob
  std::vector<int> consumer_count;  // input slots naming the blob, over all layers
  std::vector<int> sole_consumer;   // the consuming layer when consumer_count is 1, else -1
  std::unordered_map<std::string, int> blob_index;
  bool weights_loaded = false;

  int findBlob(const char* name) const {
    if (name == nullptr) return -1;
    auto it = blob_index.find(name);
    return it == blob_index.end() ? -1 : it->second;
  }
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_GRAPH_H_
