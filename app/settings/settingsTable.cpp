#include "settingsTable.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

using Config = DbManager::Config;
using Refusal = std::optional<std::string>;

// Optional sign and decimal digits only, within int: no white space, nothing after the
// digits, no other base, so that what is stored reads back as exactly what it says.
std::optional<int> wholeNumber(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  if (at == text.size()) return std::nullopt;
  // More digits than any int has would only overflow; leading zeros are digits too.
  if (text.size() - at > 10) return std::nullopt;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const long long number = std::stoll(text);
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

// A calibration offset corrects a sensor by a few degrees; this bound, in the configured
// unit, keeps a slip of the keyboard (1e2 for 1.2) from shifting every reading out of the
// human range, and keeps every temperature the program computes finite.
constexpr double kLargestOffset = 10.0;

// Decimal notation only: optional sign, digits with at most one point, at least one digit;
// no exponent, no hexadecimal, no infinity or NaN, no white space. Within kLargestOffset.
bool isPlausibleOffset(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  // Twenty characters are more than any offset within the bound needs.
  if (text.size() - at > 20) return false;
  bool digit = false;
  bool point = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  const double value = std::strtod(text.c_str(), nullptr);
  return value >= -kLargestOffset && value <= kLargestOffset;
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

bool isStreamNumber(const std::string& value) {
  return value == "1" || value == "3" || value == "6";
}

bool isPort(const std::string& value) {
  const std::optional<int> number = wholeNumber(value);
  return number && *number >= 1 && *number <= 65535;
}

std::string mustBe(const std::string& key, const std::string& what) {
  return "Error: " + key + " must be " + what;
}

// The conversions of the start. Each assigns its field as soon as the text is converted, so
// after a refusal the settings read before keep their new values.

Refusal readInteger(const std::string& key, const std::string& text, int& field) {
  const std::optional<int> number = wholeNumber(text);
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

// A whole-number field whose number must also lie within [low, high]; `outside` ends the
// start's refusal of a number beyond it.
template <int Config::*field, int low, int high>
Refusal boundedField(const std::string& key, const std::string& text, Config& config,
                     const char* outside) {
  int number = 0;
  if (auto refusal = readInteger(key, text, number)) return refusal;
  if (number < low || number > high) return key + outside;
  config.*field = number;
  return std::nullopt;
}

const std::vector<Setting>& table() {
  static const std::vector<Setting> rows = {
      {"offset_temperature", "0.0", true, nullptr,
       mustBe("offset_temperature", "a decimal number from -10 to 10"),
       "Error: Unable to update offset temperature",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         if (!isPlausibleOffset(text)) return key + " must be a decimal number from -10 to 10";
         config.offsetTemperature = std::stof(text);
         return std::nullopt;
       },
       0},
      {"stream_number", "6", true, isStreamNumber, mustBe("stream_number", "either 1, 3, or 6"),
       "Error: Unable to update stream number",
       integerField<&Config::streamNumber>, 1},
      {"smallest_face_height", "40", true, nullptr, mustBe("smallest_face_height", "a whole number"),
       "Error: Unable to update smallest face height",
       integerField<&Config::smallestFaceHeight>, 2},
      {"websocket_port", "8091", true, isPort,
       mustBe("websocket_port", "a whole number from 1 to 65535"),
       "Error: Unable to update websocket port",
       integerField<&Config::websocketPort>, 3},
      {"frame_count", "20", true, nullptr, mustBe("frame_count", "a whole number of at least 1"),
       "Error: Unable to update frame count",
       [](const std::string& key, const std::string& text, Config& config) {
         // The temperature averager needs room for at least one reading.
         return boundedField<&Config::frameCount, 1, std::numeric_limits<int>::max()>(
             key, text, config, " must be at least 1");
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
      {"display_text", "Eye duct temperature", true, nullptr, mustBe("display_text", "valid UTF-8"),
       "Error: Unable to update display text",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         if (!isValidUtf8(text)) return key + " must be valid UTF-8";
         config.displayText = text;
         return std::nullopt;
       },
       11},
      {"display_text_color", "3", true, nullptr,
       "Error: Display text color must be between 1 and 8, inclusive",
       "Error: Unable to update display text color",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         // One digit and nothing else: "03", "+3" or "3" and a line end are not colours.
         if (text.size() != 1 || text[0] < '1' || text[0] > '8') {
           return key + " must be between 1 and 8 inclusive";
         }
         config.displayTextColor = text[0] - '0';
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
  const bool writersMay = setting->writersAlsoNeed == nullptr || setting->writersAlsoNeed(value);
  if (writersMay && acceptedAtStart(*setting, value)) return std::nullopt;
  return setting->refusal;
}
