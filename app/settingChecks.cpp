#include "settingChecks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <vector>

namespace {

// A check returns true when the value may be stored.
using Check = std::function<bool(const std::string&)>;

struct SettingCheck {
  const char* name;
  Check check;
  std::string refusal;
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

bool isSwitch(const std::string& value) { return oneOf(value, {"true", "false"}); }

const std::vector<SettingCheck>& checks() {
  constexpr int kIntMax = std::numeric_limits<int>::max();
  constexpr int kIntMin = std::numeric_limits<int>::min();
  static const std::vector<SettingCheck> table = {
      {"temperature_unit", [](const std::string& v) { return oneOf(v, {"C", "F"}); },
       mustBe("temperature_unit", "either C or F")},
      {"websocket_port", [](const std::string& v) { return isWholeNumberIn(v, 1, 65535); },
       mustBe("websocket_port", "a whole number from 1 to 65535")},
      {"offset_temperature", isFiniteFloat, mustBe("offset_temperature", "a finite number")},
      {"frame_count", [](const std::string& v) { return isWholeNumberIn(v, 1, kIntMax); },
       mustBe("frame_count", "a whole number of at least 1")},
      {"stream_number", [](const std::string& v) { return oneOf(v, {"1", "3", "6"}); },
       mustBe("stream_number", "either 1, 3, or 6")},
      {"face_detection_mode",
       [](const std::string& v) { return oneOf(v, {"versatile", "robust"}); },
       mustBe("face_detection_mode", "either versatile or robust")},
      {"face_detection_filter",
       [](const std::string& v) {
         return oneOf(v, {"balanced", "high_recall", "high_precision", "unfiltered"});
       },
       mustBe("face_detection_filter",
              "either balanced, high_recall, high_precision, or unfiltered")},
      {"smallest_face_height",
       [](const std::string& v) { return isWholeNumberIn(v, kIntMin, kIntMax); },
       mustBe("smallest_face_height", "a whole number")},
      {"display_text", isValidUtf8, mustBe("display_text", "valid UTF-8")},
      {"display_text_color", [](const std::string& v) { return streamReadsIntegerIn(v, 1, 8); },
       "Error: Display text color must be between 1 and 8, inclusive"},
      {"draw_temperature", isSwitch, mustBe("draw_temperature", "either true or false")},
      {"draw_mask", isSwitch, mustBe("draw_mask", "either true or false")},
      {"liveness_check", isSwitch, mustBe("liveness_check", "either true or false")},
      // Not changed over HTTP, but the store tool may write it and the start reads it.
      {"corridor", isSwitch, mustBe("corridor", "either true or false")},
  };
  return table;
}

}  // namespace

std::optional<std::string> settingRefusal(const std::string& key, const std::string& value) {
  for (const SettingCheck& entry : checks()) {
    if (key == entry.name) {
      if (entry.check(value)) return std::nullopt;
      return entry.refusal;
    }
  }
  return std::nullopt;
}
