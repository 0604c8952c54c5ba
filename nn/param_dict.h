// The key=value parameters of one layer line.
//
// Each value is kept as its raw 32 bits together with how it was spelled
// (integer or float literal). A getter reinterprets the bits as the type it
// asks for without converting, so an integer literal read as a float gives
// that bit pattern; some networks store float arrays this way on purpose.

#ifndef PELLUCOR_NN_PARAM_DICT_H_
#define PELLUCOR_NN_PARAM_DICT_H_

#include <cstdint>
#include <vector>

namespace ncnn {

class ParamDict {
 public:
  static constexpr int kMaxKeys = 32;

  void clear();

  void setScalar(int id, uint32_t bits);
  void setArray(int id, std::vector<uint32_t> bits);

  bool has(int id) const;
  int getInt(int id, int default_value) const;
  float getFloat(int id, float default_value) const;
  // Empty when the key is absent (or was given as an empty array).
  std::vector<int> getIntArray(int id) const;
  std::vector<float> getFloatArray(int id) const;

 private:
  enum class Kind : uint8_t { kAbsent, kScalar, kArray };
  struct Slot {
    Kind kind = Kind::kAbsent;
    uint32_t bits = 0;
    std::vector<uint32_t> array;
  };
  Slot slots_[kMaxKeys];
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_PARAM_DICT_H_
