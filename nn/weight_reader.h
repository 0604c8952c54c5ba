// Sequential reader of the weight file. Every read is checked against the
// end of the buffer; after the first failure all further reads fail too.

#ifndef PELLUCOR_NN_WEIGHT_READER_H_
#define PELLUCOR_NN_WEIGHT_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "mat.h"

namespace ncnn {

class WeightReader {
 public:
  WeightReader(const unsigned char* mem, size_t len) : mem_(mem), len_(len) {}

  // `count` untagged float32 values into a 1-D Mat. 0 on success.
  int readRaw(int count, Mat* out);
  // A tagged blob of `count` values: a 4-byte storage tag, then float32 or
  // float16 data. Quantised storage is refused. 0 on success.
  int readTagged(int count, Mat* out);

  size_t consumed() const { return pos_; }
  bool failed() const { return failed_; }
  // Which blob of which layer is being read, for error lines.
  void setContext(const std::string& layer_name) { layer_ = layer_name; }

 private:
  bool take(size_t bytes, const unsigned char** p);

  const unsigned char* mem_;
  size_t len_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string layer_;
};

// IEEE half to single precision, subnormals, infinities and NaN included.
float halfToFloat(uint16_t h);

}  // namespace ncnn

#endif  // PELLUCOR_NN_WEIGHT_READER_H_
