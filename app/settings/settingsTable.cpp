#include "settingsTable.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

using Config = DbManager::Config;
using Refusal = std::optional<std::string>;

// The reading the start applies to a whole number: a fresh stream, white space, sign,
// digits, the rest ignored; a text that does not start with a number reads 0 and one beyond
// int saturates at the bound. A text with nothing but white space leaves the stream nothing
// to read and gives nothing.
std::optional<int> streamInteger(const std::string& text) {
  std::istringstream stream(text);
  stream >> std::ws;
  if (stream.eof()) return std::nullopt;
  int value = 0;
  stream >> value;
  return value;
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

bool isStreamNumber(const std::string& value) {
  return value == "1" || value == "3" || value == "6";
}

bool isPort(const std::string& value) { return isWholeNumberIn(value, 1, 65535); }

bool isFrameCount(const std::string& value) {
  return isWholeNumberIn(value, 1, std::numeric_limits<int>::max());
}

bool isInteger(const std::string& value) {
  return isWholeNumberIn(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// The conversions of the start. Each assigns its field as soon as the text is converted, so
// after a refusal the settings read before keep their new values.

Refusal readInteger(const std::string& key, const std::string& text, int& field) {
  const std::optional<int> number = streamInteger(text);
  if (!number) return key + " must be a whole number";
  field = *number;
  return std::nullopt;
}

// The value paired with the setting's text; any text not listed is refused.
template <typename T>
Refusal readChoice(const std::string& key, const std::string& text, T& field,
                   std::initializer_list<std::pair<const char*, T>> choices) {
  for (const auto& choice : choices) {
    if (text == choice.first) {
      field = choice.second;
      return std::nullopt;
    }
  }
  return "Unsupported " + key + " configuration option: " + text;
}

// The start's reading of a whole-number field and of a switch, for the rows below.
template <int Config::*field>
Refusal integerField(const std::string& key, const std::string& text, Config& config) {
  return readInteger(key, text, config.*field);
}

template <bool Config::*field>
Refusal switchField(const std::string& key, const std::string& text, Config& config) {
  return readChoice<bool>(key, text, config.*field, {{"true", true}, {"false", false}});
}

const std::vector<Setting>& table() {
  static const std::vector<Setting> rows = {
      {"offset_temperature", "0.0", true, isFiniteFloat,
       mustBe("offset_temperature", "a finite number"),
       "Error: Unable to update offset temperature",
       [](const std::string&, const std::string& text, Config& config) -> Refusal {
         config.offsetTemperature = std::stof(text);
         return std::nullopt;
       },
       0},
      {"stream_number", "6", true, isStreamNumber, mustBe("stream_number", "either 1, 3, or 6"),
       "Error: Unable to update stream number",
       integerField<&Config::streamNumber>, 1},
      {"smallest_face_height", "40", true, isInteger,
       mustBe("smallest_face_height", "a whole number"),
       "Error: Unable to update smallest face height",
       integerField<&Config::smallestFaceHeight>, 2},
      {"websocket_port", "8091", true, isPort,
       mustBe("websocket_port", "a whole number from 1 to 65535"),
       "Error: Unable to update websocket port",
       integerField<&Config::websocketPort>, 3},
      {"frame_count", "20", true, isFrameCount,
       mustBe("frame_count", "a whole number of at least 1"),
       "Error: Unable to update frame count",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         if (auto refusal = readInteger(key, text, config.frameCount)) return refusal;
         // The temperature averager needs room for at least one reading.
         if (config.frameCount < 1) return key + " must be at least 1";
         return std::nullopt;
       },
       4},
      {"face_detection_mode", "versatile", true, nullptr,
       mustBe("face_detection_mode", "either versatile or robust"),
       "Error: Unable to update face detection mode",
       [](const std::string& key, const std::string& text, Config& config) {
         return readChoice<Pellucor::FaceDetectionMode>(
             key, text, config.faceDetectionMode,
             {{"robust", Pellucor::ROBUST}, {"versatile", Pellucor::VERSATILE}});
       },
       5},
      {"face_detection_filter", "balanced", true, nullptr,
       mustBe("face_detection_filter",
              "either balanced, high_recall, high_precision, or unfiltered"),
       "Error: Unable to update face detection filter",
       [](const std::string& key, const std::string& text, Config& config) {
         return readChoice<Pellucor::FaceDetectionFilter>(
             key, text, config.faceDetectionFilter,
             {{"balanced", Pellucor::BALANCED},
              {"high_recall", Pellucor::HIGH_RECALL},
              {"high_precision", Pellucor::HIGH_PRECISION},
              {"unfiltered", Pellucor::UNFILTERED}});
       },
       6},
      {"temperature_unit", "F", true, nullptr, mustBe("temperature_unit", "either C or F"),
       "Error: Unable to update temperature units",
       [](const std::string& key, const std::string& text, Config& config) {
         return readChoice<DbManager::TemperatureUnit>(
             key, text, config.temperatureUnit,
             {{"C", DbManager::CELSIUS}, {"F", DbManager::FAHRENHEIT}});
       },
       7},
      {"draw_temperature", "true", true, nullptr, mustBe("draw_temperature", "either true or false"),
       "Error: Unable to update draw_temperature",
       switchField<&Config::drawTemperature>, 8},
      {"display_text", "Eye duct temperature", true, isValidUtf8,
       mustBe("display_text", "valid UTF-8"), "Error: Unable to update display text",
       [](const std::string&, const std::string& text, Config& config) -> Refusal {
         config.displayText = text;
         return std::nullopt;
       },
       11},
      {"display_text_color", "3", true, nullptr,
       "Error: Display text color must be between 1 and 8, inclusive",
       "Error: Unable to update display text color",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         if (auto refusal = readInteger(key, text, config.displayTextColor)) return refusal;
         if (config.displayTextColor < 1 || config.displayTextColor > 8) {
           return key + " must be between 1 and 8 inclusive";
         }
         return std::nullopt;
       },
       12},
      {"draw_mask", "true", true, nullptr, mustBe("draw_mask", "either true or false"),
       "Error: Unable to update draw_mask value",
       switchField<&Config::drawMask>, 9},
      {"liveness_check", "false", true, nullptr, mustBe("liveness_check", "either true or false"),
       "Error: Unable to update liveness_check",
       switchField<&Config::livenessCheck>, 13},
      // Not changed over HTTP, but the store tool may write it and the start reads it.
      {"corridor", "false", false, nullptr, mustBe("corridor", "either true or false"), nullptr,
       switchField<&Config::corridor>, 10},
  };
  return rows;
}

// Whether the start would take `value` for `setting`, tried on a scratch record.
bool acceptedAtStart(const Setting& setting, const std::string& value) {
  Config scratch;
  try {
    return !setting.readAtStart(setting.key, value, scratch);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

const std::vector<Setting>& settings() { return table(); }

const std::vector<const Setting*>& settingsInStartOrder() {
  static const std::vector<const Setting*> ordered = [] {
    std::vector<const Setting*> rows;
    for (const Setting& setting : table()) rows.push_back(&setting);
    std::sort(rows.begin(), rows.end(),
              [](const Setting* a, const Setting* b) { return a->startOrder < b->startOrder; });
    return rows;
  }();
  return ordered;
}

const Setting* findSetting(const std::string& key) {
  for (const Setting& setting : table()) {
    if (key == setting.key) return &setting;
  }
  return nullptr;
}

std::optional<std::string> settingRefusal(const std::string& key, const std::string& value) {
  const Setting* setting = findSetting(key);
  if (setting == nullptr) return std::nullopt;
  const bool accepted =
      setting->accepts != nullptr ? setting->accepts(value) : acceptedAtStart(*setting, value);
  if (accepted) return std::nullopt;
  return setting->refusal;
}
