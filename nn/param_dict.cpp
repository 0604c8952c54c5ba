/*
 * Stores one layer's parameters in a fixed table of slots indexed by key, where each slot is
 * absent, a scalar or an array of raw 32-bit values. Setters ignore keys outside 0 to kMaxKeys-1.
 * Getters return the default, or an empty vector, for such keys or for a slot of the other kind.
 * Values come back by copying their bits into the requested type.
 */
#include "param_dict.h"

#include <cstring>
#include <utility>

namespace ncnn {

namespace {

bool validId(int id) { return id >= 0 && id < ParamDict::kMaxKeys; }

template <typename T>
T fromBits(uint32_t bits) {
  T v;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

}  // namespace

void ParamDict::clear() {
  for (Slot& s : slots_) s = Slot();
}

void ParamDict::setScalar(int id, uint32_t bits) {
  if (!validId(id)) return;
  slots_[id].kind = Kind::kScalar;
  slots_[id].bits = bits;
  slots_[id].array.clear();
}

void ParamDict::setArray(int id, std::vector<uint32_t> bits) {
  if (!validId(id)) return;
  // An empty array makes the slot absent, so has() reports false for it.
  if (bits.empty()) {
    slots_[id] = Slot();
    return;
  }
  slots_[id].kind = Kind::kArray;
  slots_[id].array = std::move(bits);
}

bool ParamDict::has(int id) const { return validId(id) && slots_[id].kind != Kind::kAbsent; }

int ParamDict::getInt(int id, int default_value) const {
  if (!validId(id) || slots_[id].kind != Kind::kScalar) return default_value;
  return fromBits<int32_t>(slots_[id].bits);
}

float ParamDict::getFloat(int id, float default_value) const {
  if (!validId(id) || slots_[id].kind != Kind::kScalar) return default_value;
  return fromBits<float>(slots_[id].bits);
}

std::vector<int> ParamDict::getIntArray(int id) const {
  std::vector<int> out;
  if (!validId(id) || slots_[id].kind != Kind::kArray) return out;
  for (uint32_t b : slots_[id].array) out.push_back(fromBits<int32_t>(b));
  return out;
}

std::vector<float> ParamDict::getFloatArray(int id) const {
  std::vector<float> out;
  if (!validId(id) || slots_[id].kind != Kind::kArray) return out;
  for (uint32_t b : slots_[id].array) out.push_back(fromBits<float>(b));
  return out;
}

}  // namespace ncnn
