// Reuse of float buffers between inferences.
//
// Fresh large allocations come straight from the kernel and fault in page by
// page on first touch, which costs more than many layers take to compute.
// Freed buffers are kept in a process-wide pool (bounded in total size) and
// handed out again for requests of a similar size; small ones, in a pool of
// their own, for requests of the same size.

#ifndef PELLUCOR_NN_BUFFER_POOL_H_
#define PELLUCOR_NN_BUFFER_POOL_H_

#include <cstddef>
#include <memory>

namespace ncnn {

// At least `count` floats, 64-byte aligned, uninitialised. Throws
// std::bad_alloc when memory is exhausted.
std::shared_ptr<float> pooledFloats(size_t count);

// A scratch buffer owned by one scope.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t count) : storage_(pooledFloats(count)) {}
  float* data() const { return storage_.get(); }

 private:
  std::shared_ptr<float> storage_;
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_BUFFER_POOL_H_
