#include "matcher/dbManager.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <uuid/uuid.h>
#include <nlohmann/json.hpp>

namespace Pellucor {

namespace {

constexpr const char* kNoOptions = "none";
constexpr const char* kMatchSpeedOpt = "matchSpeedOpt";

// A packed slot keeps value 2k in its low and value 2k + 1 in its high 16 bits.
void appendPackedSlot(const float slot, nlohmann::json& values) {
  std::uint32_t bits;
  std::memcpy(&bits, &slot, sizeof bits);
  values.push_back(static_cast<std::int16_t>(bits & 0xFFFFu));
  values.push_back(static_cast<std::int16_t>(bits >> 16));
}

std::int16_t readPackedValue(const nlohmann::json& element) {
  if (element.is_number_float()) {
    const double value = element.get<double>();
    // The range test comes first: converting a double outside the integer range is undefined.
    if (!(value >= -32768.0 && value <= 32767.0) ||
        value != static_cast<double>(static_cast<std::int32_t>(value))) {
      throw std::runtime_error("Packed template value is not a 16-bit integer: " + element.dump());
    }
    return static_cast<std::int16_t>(value);
  }
  if (element.is_number_unsigned()) {
    const auto value = element.get<std::uint64_t>();
    if (value > 32767u) {
      throw std::runtime_error("Packed template value is not a 16-bit integer: " + element.dump());
    }
    return static_cast<std::int16_t>(value);
  }
  if (element.is_boolean()) return element.get<bool>() ? 1 : 0;
  // Signed integers; anything else raises the library's type error.
  const auto value = element.get<std::int64_t>();
  if (value < -32768 || value > 32767) {
    throw std::runtime_error("Packed template value is not a 16-bit integer: " + element.dump());
  }
  return static_cast<std::int16_t>(value);
}

std::vector<float> readPackedValues(const nlohmann::json& values) {
  if (values.size() % 2 != 0) {
    throw std::runtime_error("Packed template holds an odd number of values: " +
                             std::to_string(values.size()));
  }
  std::vector<float> slots;
  slots.reserve(values.size() / 2);
  for (size_t i = 0; i < values.size(); i += 2) {
    const auto low = static_cast<std::uint16_t>(readPackedValue(values[i]));
    const auto high = static_cast<std::uint16_t>(readPackedValue(values[i + 1]));
    const std::uint32_t bits = static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16);
    float slot;
    std::memcpy(&slot, &bits, sizeof slot);
    slots.push_back(slot);
  }
  return slots;
}

}  // namespace

void DbManager::registerMatcher(Matcher* /*matcher*/) {}

void DbManager::collectionInstalled() {}

bool DbManager::containsNulByte(const std::string& text) { return text.find('\0') != std::string::npos; }

bool DbManager::refusesNulByte(const char* what, const std::string& text) const {
  if (!containsNulByte(text)) return false;
  logger->warn("Refused {} that contains a NUL byte", what);
  return true;
}

std::string DbManager::generateUUID() {
  uuid_t uuid;
  uuid_generate(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text);
}

std::string DbManager::stringifyModelOptions(const ModelOptions& options) {
  return options.matchSpeedOpt ? kMatchSpeedOpt : kNoOptions;
}

ModelOptions DbManager::destringifyModelOptions(const std::string& text) {
  ModelOptions options;
  if (text == kNoOptions) {
    options.matchSpeedOpt = false;
  } else if (text == kMatchSpeedOpt) {
    options.matchSpeedOpt = true;
  } else {
    throw std::runtime_error("Unexpected model option: " + text);
  }
  return options;
}

std::string DbManager::faceprintToJson(const Faceprint& faceprint) {
  nlohmann::json json;
  json["sdk_version"] = faceprint.sdkVersion;
  json["model_name"] = faceprint.modelName;
  json["model_options"] = stringifyModelOptions(faceprint.modelOptions);
  nlohmann::json values = nlohmann::json::array();
  if (faceprint.modelOptions.matchSpeedOpt) {
    for (const float slot : faceprint.featureVector) appendPackedSlot(slot, values);
  } else {
    for (const float value : faceprint.featureVector) {
      values.push_back(static_cast<double>(value));
    }
  }
  json["feature_vector"] = std::move(values);
  return json.dump(4, ' ', false);
}

ErrorCode DbManager::jsonToFaceprint(const std::string& text, Faceprint& faceprint) {
  const nlohmann::json json = nlohmann::json::parse(text);
  if (!json.contains("sdk_version") || !json.contains("model_name") || !json.contains("model_options") ||
      !json.contains("feature_vector")) {
    return OPERATION_FAILED;
  }
  // Put back whole when a value is refused below, as a missing key leaves it untouched.
  Faceprint before = faceprint;
  // Fields are replaced one after the other, so a type error leaves the earlier ones set.
  faceprint.modelName = json.at("model_name").get<std::string>();
  faceprint.sdkVersion = json.at("sdk_version").get<std::string>();
  faceprint.modelOptions = destringifyModelOptions(json.at("model_options").get<std::string>());
  faceprint.featureVector.clear();

  const nlohmann::json& values = json.at("feature_vector");
  if (!values.is_array()) {
    // Raises the library's "type must be array" error.
    (void)values.get<std::vector<float>>();
  }
  if (faceprint.modelOptions.matchSpeedOpt) {
    faceprint.featureVector = readPackedValues(values);
  } else {
    std::vector<float> floats;
    floats.reserve(values.size());
    for (const auto& element : values) {
      // A number beyond float range has no float: narrowing it is undefined, and the
      // infinity it usually gives would score against every record of a collection.
      if (element.is_number_float() &&
          !(std::fabs(element.get<double>()) <= std::numeric_limits<float>::max())) {
        faceprint = std::move(before);
        return OPERATION_FAILED;
      }
      floats.push_back(element.get<float>());
    }
    faceprint.featureVector = std::move(floats);
  }
  return SUCCESS;
}

}  // namespace Pellucor
