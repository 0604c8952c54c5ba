#include "configServerUpdate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "dbManager.h"

namespace {

// A check returns true when the value may be stored.
using Check = std::function<bool(const std::string&)>;

struct SettingRule {
  const char* name;
  Check check;  // empty: any value is stored
  std::string refusal;
  const char* writeFailure;
};

bool oneOf(const std::string& value, std::initializer_list<const char*> accepted) {
  for (const char* text : accepted) {
    if (value == text) return true;
  }
  return false;
}

// The reading the store applies at start: white space, sign, digits, rest ignored, the int
// bounds on overflow; a blank text reads nothing and is refused at start too.
bool streamReadsIntegerIn(const std::string& value, int low, int high) {
  std::istringstream stream(value);
  stream >> std::ws;
  if (stream.eof()) return false;
  int number = 0;
  stream >> number;
  return number >= low && number <= high;
}

// Optional sign and decimal digits only, within int: what the start reads back unchanged.
bool isWholeNumberIn(const std::string& value, long long low, long long high) {
  std::size_t at = 0;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) ++at;
  if (at == value.size()) return false;
  // More digits than any int has would only overflow.
  if (value.size() - at > 10) return false;
  for (std::size_t i = at; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  const long long number = std::stoll(value);
  return number >= low && number <= high;
}

// The start converts with std::stof, which throws on no number or one out of float range;
// an infinity or NaN would read but make every temperature meaningless. The whole text must
// be the number so that what is stored is what is used.
bool isFiniteFloat(const std::string& value) {
  if (value.empty()) return false;
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const float number = std::strtof(begin, &end);
  if (end == begin || *end != '\0' || errno == ERANGE) return false;
  return std::isfinite(number);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    unsigned int low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string mustBe(const std::string& key, const std::string& what) {
  return "Error: " + key + " must be " + what;
}

const std::vector<SettingRule>& rules() {
  constexpr int kIntMax = std::numeric_limits<int>::max();
  constexpr int kIntMin = std::numeric_limits<int>::min();
  static const std::vector<SettingRule> table = {
      {"temperature_unit", [](const std::string& v) { return oneOf(v, {"C", "F"}); },
       mustBe("temperature_unit", "either C or F"), "Error: Unable to update temperature units"},
      {"websocket_port", [](const std::string& v) { return isWholeNumberIn(v, 1, 65535); },
       mustBe("websocket_port", "a whole number from 1 to 65535"),
       "Error: Unable to update websocket port"},
      {"offset_temperature", isFiniteFloat, mustBe("offset_temperature", "a finite number"),
       "Error: Unable to update offset temperature"},
      {"frame_count", [](const std::string& v) { return isWholeNumberIn(v, 1, kIntMax); },
       mustBe("frame_count", "a whole number of at least 1"),
       "Error: Unable to update frame count"},
      {"stream_number", [](const std::string& v) { return oneOf(v, {"1", "3", "6"}); },
       mustBe("stream_number", "either 1, 3, or 6"), "Error: Unable to update stream number"},
      {"face_detection_mode",
       [](const std::string& v) { return oneOf(v, {"versatile", "robust"}); },
       mustBe("face_detection_mode", "either versatile or robust"),
       "Error: Unable to update face detection mode"},
      {"face_detection_filter",
       [](const std::string& v) {
         return oneOf(v, {"balanced", "high_recall", "high_precision", "unfiltered"});
       },
       mustBe("face_detection_filter",
              "either balanced, high_recall, high_precision, or unfiltered"),
       "Error: Unable to update face detection filter"},
      {"smallest_face_height",
       [](const std::string& v) { return isWholeNumberIn(v, kIntMin, kIntMax); },
       mustBe("smallest_face_height", "a whole number"),
       "Error: Unable to update smallest face height"},
      {"display_text", isValidUtf8, mustBe("display_text", "valid UTF-8"),
       "Error: Unable to update display text"},
      {"display_text_color", [](const std::string& v) { return streamReadsIntegerIn(v, 1, 8); },
       "Error: Display text color must be between 1 and 8, inclusive",
       "Error: Unable to update display text color"},
      {"draw_temperature", [](const std::string& v) { return oneOf(v, {"true", "false"}); },
       mustBe("draw_temperature", "either true or false"),
       "Error: Unable to update draw_temperature"},
      {"draw_mask", [](const std::string& v) { return oneOf(v, {"true", "false"}); },
       mustBe("draw_mask", "either true or false"), "Error: Unable to update draw_mask value"},
      {"liveness_check", [](const std::string& v) { return oneOf(v, {"true", "false"}); },
       mustBe("liveness_check", "either true or false"),
       "Error: Unable to update liveness_check"},
  };
  return table;
}

const SettingRule* findRule(const std::string& name) {
  for (const SettingRule& rule : rules()) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

}  // namespace

ConfigUpdateReply applyConfigUpdate(DbManager& dbManager,
                                    const std::multimap<std::string, std::string>& params) {
  if (params.empty()) return {400, "Error: Must provide at least on config parameter"};
  for (const auto& [name, value] : params) {
    const SettingRule* rule = findRule(name);
    // corridor is deliberately absent: it follows the camera's own configuration.
    if (rule == nullptr) return {400, "Error: Unexpected body argument " + name};
    if (rule->check && !rule->check(value)) return {400, rule->refusal};
    if (!dbManager.updateValue(name, value)) return {500, rule->writeFailure};
  }
  return {200, "Success"};
}
