// A layer of the graph: reads its parameters and weights once, then computes
// its outputs from its inputs. forward() is const so one loaded network can
// serve several extractors at the same time.

#ifndef PELLUCOR_NN_LAYER_H_
#define PELLUCOR_NN_LAYER_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mat.h"
#include "net.h"
#include "param_dict.h"
#include "way_choice.h"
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

  // Fusion of per-channel element-wise layers (BatchNorm, Scale, PReLU,
  // ReLU) into the layer producing their input, applied to each piece of the
  // output while it is still in cache. Results are those of running the
  // layers one after the other, up to rounding where a producer composes
  // consecutive affine layers into one multiply-add.
  //
  // Producers that can apply such an epilogue report their output channel
  // count here (-1: not a producer of this kind).
  virtual int fusableOutputChannels() const { return -1; }
  // Element-wise layers: whether they can run as an epilogue on a 3-D blob
  // of `channels` channels, and the operation on `count` values of one channel.
  virtual bool fusesOnto(int channels) const {
    (void)channels;
    return false;
  }
  virtual void applyToChannel(float* data, size_t count, int channel) const {
    (void)data;
    (void)count;
    (void)channel;
  }
  // The per-channel form of an epilogue layer, for producers that apply it
  // to values still in registers: kAffine is y = a * x + b, kRectifier is
  // y = max(x, 0) + a * min(x, 0), kRelu is y = max(x, 0).
  enum class ChannelForm { kNone, kAffine, kRectifier, kRelu };
  virtual ChannelForm channelForm() const { return ChannelForm::kNone; }
  // The coefficients a and b of channel q in that form.
  virtual void channelCoefficients(int q, float* a, float* b) const {
    (void)q;
    *a = 1.f;
    *b = 0.f;
  }
  // Whether this producer can also run `next`, a layer that reads only its
  // output (after any per-channel epilogue), inside forwardFused: the
  // epilogue list then holds this layer's per-channel layers, `next`, and
  // next's per-channel layers, and this layer's output never needs to exist
  // whole. Asked only for runs on a single thread.
  virtual bool chainsInto(const Layer& next) const {
    (void)next;
    return false;
  }
  // forward() followed by the epilogue layers, in order.
  virtual int forwardFused(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt,
                           const std::vector<const Layer*>& epilogue) const {
    int ret = forward(bottoms, tops, opt);
    if (ret != 0) return ret;
    applyEpilogue(epilogue, tops[0], 0, tops[0].c);
    return 0;
  }

  std::string type;
  std::string name;
  std::vector<int> bottoms;  // blob indices
  std::vector<int> tops;

  // Recent cost of this layer on one thread and on the full team
  // (nanoseconds per output value), and of whole extractions ending at this
  // layer's output with every layer on one thread and with the team allowed
  // (nanoseconds). See way_choice.h.
  mutable WayCosts layer_costs;
  mutable WayCosts run_costs;

 protected:
  // Runs the epilogue over whole channels [q0, q1) of `m`.
  static void applyEpilogue(const std::vector<const Layer*>& epilogue, Mat& m, int q0, int q1) {
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = q0; q < q1; q++)
      for (const Layer* e : epilogue) e->applyToChannel(static_cast<float*>(m.data) + m.cstep * q, plane, q);
  }
  // Runs the epilogue over `count` values of channel `q` starting at `p`.
  static void applyEpilogue(const std::vector<const Layer*>& epilogue, float* p, size_t count, int q) {
    for (const Layer* e : epilogue) e->applyToChannel(p, count, q);
  }

  // Logs "layer <name> (<type>): <message>" and returns -1.
  int fail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// Null for an unknown type name.
std::unique_ptr<Layer> createLayer(const std::string& type);

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYER_H_
