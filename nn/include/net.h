// A network in ncnn's format: param text describing the graph and a weight
// file holding each layer's blobs in layer order.
//
// A Net is loaded once and then shared read-only; every inference goes
// through its own Extractor, so several Extractors of one Net may run in
// parallel on different threads.

#ifndef PELLUCOR_NN_NET_H_
#define PELLUCOR_NN_NET_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "mat.h"

namespace ncnn {

class Option {
 public:
  Option();

  // Release intermediate blobs as soon as no later layer needs them.
  bool lightmode = true;
  int num_threads;
};

class Graph;
class Layer;
class Net;

class Extractor {
 public:
  Extractor(const Extractor&) = default;
  Extractor& operator=(const Extractor&) = default;
  ~Extractor();

  void set_num_threads(int n);
  void set_light_mode(bool on);

  // Returns 0 on success; non-zero when the name is not a blob of the graph.
  int input(const char* blob_name, const Mat& in);
  // Runs whatever layers the blob needs; 0 on success. On failure `out` is
  // left empty and an error line names the layer and the reason.
  int extract(const char* blob_name, Mat& out);

 private:
  friend class Net;
  Extractor(std::shared_ptr<const Graph> graph, const Option& opt);

  int run(int blob);
  // The per-channel layers (and, with may_chain, a layer the producer
  // chains) that run inside the producer's forwardFused.
  void collectEpilogue(size_t layer, int target, const std::vector<char>& needed, bool may_chain,
                       std::vector<const Layer*>* epilogue, std::vector<int>* fused_tops) const;

  std::shared_ptr<const Graph> graph_;
  Option opt_;
  std::vector<Mat> blobs_;
  std::vector<unsigned char> state_;  // per blob: not computed, present or released
  std::vector<int> uses_left_;        // per blob: consumers that have not run yet
};

class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  Option opt;

  // Parses param text; 0 on success. The unbounded form stops at the first
  // '\0'; the bounded form never reads past mem + len.
  int load_param_mem(const char* mem);
  int load_param_mem(const char* mem, size_t len);

  // Reads the weights after load_param_mem succeeded. Returns the number of
  // bytes consumed, 0 on failure. The unbounded form trusts the buffer to be
  // large enough; the bounded form never reads past mem + len.
  int load_model(const unsigned char* mem);
  int load_model(const unsigned char* mem, size_t len);

  // An Extractor on a net that failed to load returns errors, never crashes.
  Extractor create_extractor() const;

  void clear();

 private:
  std::shared_ptr<Graph> graph_;
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_NET_H_
