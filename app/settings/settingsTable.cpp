#include "settingsTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

using Config = DbManager::Config;
using Refusal = std::optional<std::string>;

// The start's reading of a whole number, as a fresh text stream reads an int: leading white
// space skipped, an optional sign and the digits after it taken, the rest ignored. A text
// that does not begin with a number reads 0, one beyond int its nearest bound. A text of
// white space alone leaves the stream nothing to read; it reads 0 as well.
int streamInteger(const std::string& text) {
  std::istringstream stream(text);
  int value = 0;
  stream >> value;
  return value;
}

// The decimal number that `text` begins with, as strtod reads it (white space skipped, an
// exponent taken); nothing when it begins with no number, or with one strtod reads beyond
// decimal notation: hexadecimal, an infinity or a NaN.
std::optional<double> leadingDecimal(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  if (std::string(begin, static_cast<const char*>(end)).find_first_of("xXiInN") != std::string::npos) {
    return std::nullopt;
  }
  return value;
}

// What a writer may store for a whole-number setting: a text whose reading at the start is
// the number it writes. " 3", "03", "+3" and "3abc" read as 3 and pass; "12.5", "3e2",
// "0x10", "abc" and "99999999999" would be read as 12, 3, 0, 0 and 2147483647.
bool readsAsWritten(const std::string& text) {
  const std::optional<double> written = leadingDecimal(text);
  return written && *written == static_cast<double>(streamInteger(text));
}

// An offset within this many degrees of the configured unit may be written. Far beyond any
// calibration a sensor needs (12.5 or -15 pass), it still refuses a slip such as
// 1e6 and leaves every reading within a few thousand degrees.
constexpr double kLargestWrittenOffset = 1000.0;

// What a writer may store as an offset: decimal notation, the whole text (an optional sign,
// digits with at most one point, at least one digit: no white space, exponent, hexadecimal,
// infinity or NaN), within kLargestWrittenOffset.
bool isCalibrationOffset(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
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
  return value >= -kLargestWrittenOffset && value <= kLargestWrittenOffset;
}

// The largest offset the start takes. The running average sums up to frame_count readings
// (at most 2^31 of them) in single precision; each reading is at most a few hundred degrees
// plus the offset, so within this bound every sum, mean and median stays finite, and packets
// never carry null for a number.
constexpr float kLargestStartOffset = 1e29f;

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

bool isStreamNumber(const std::string& value) { return value == "1" || value == "3" || value == "6"; }

bool isPort(const std::string& value) {
  if (!readsAsWritten(value)) return false;
  const int number = streamInteger(value);
  return number >= 1 && number <= 65535;
}

std::string mustBe(const std::string& key, const std::string& what) {
  return "Error: " + key + " must be " + what;
}

// The conversions of the start. Each assigns its field as soon as the text is converted, so
// after a refusal the settings read before keep their new values.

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

// The start's reading of a whole-number field and of a switch, for the rows below. A
// whole number never fails on its own.
template <int Config::*field>
Refusal integerField(const std::string&, const std::string& text, Config& config) {
  config.*field = streamInteger(text);
  return std::nullopt;
}

template <bool Config::*field>
Refusal switchField(const std::string& key, const std::string& text, Config& config) {
  return readChoice<bool>(key, text, config.*field, {{"true", true}, {"false", false}});
}

const std::vector<Setting>& table() {
  static const std::vector<Setting> rows = {
      {"offset_temperature", "0.0", true, isCalibrationOffset,
       mustBe("offset_temperature", "a decimal number from -1000 to 1000"),
       "Error: Unable to update offset temperature",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         // std::stof's own exceptions ("stof") end the start for a text without a number
         // or beyond float range.
         const float offset = std::stof(text);
         if (!std::isfinite(offset) || std::fabs(offset) > kLargestStartOffset) {
           return key + " must be a finite number from -1e29 to 1e29";
         }
         config.offsetTemperature = offset;
         return std::nullopt;
       },
       0},
      {"stream_number", "6", true, isStreamNumber, mustBe("stream_number", "either 1, 3, or 6"),
       "Error: Unable to update stream number", integerField<&Config::streamNumber>, 1},
      {"smallest_face_height", "40", true, readsAsWritten, mustBe("smallest_face_height", "a whole number"),
       "Error: Unable to update smallest face height", integerField<&Config::smallestFaceHeight>, 2},
      {"websocket_port", "8091", true, isPort, mustBe("websocket_port", "a whole number from 1 to 65535"),
       "Error: Unable to update websocket port", integerField<&Config::websocketPort>, 3},
      {"frame_count", "20", true, readsAsWritten, mustBe("frame_count", "a whole number of at least 1"),
       "Error: Unable to update frame count",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         // The temperature averager needs room for at least one reading.
         const int count = streamInteger(text);
         if (count < 1) return key + " must be at least 1";
         config.frameCount = count;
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
       mustBe("face_detection_filter", "either balanced, high_recall, high_precision, or unfiltered"),
       "Error: Unable to update face detection filter",
       [](const std::string& key, const std::string& text, Config& config) {
         return readChoice<Pellucor::FaceDetectionFilter>(key, text, config.faceDetectionFilter,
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
             key, text, config.temperatureUnit, {{"C", DbManager::CELSIUS}, {"F", DbManager::FAHRENHEIT}});
       },
       7},
      {"draw_temperature", "true", true, nullptr, mustBe("draw_temperature", "either true or false"),
       "Error: Unable to update draw_temperature", switchField<&Config::drawTemperature>, 8},
      {"display_text", "Eye duct temperature", true, isValidUtf8, mustBe("display_text", "valid UTF-8"),
       "Error: Unable to update display text",
       [](const std::string&, const std::string& text, Config& config) -> Refusal {
         // Taken as stored; the JSON views replace what is not UTF-8.
         config.displayText = text;
         return std::nullopt;
       },
       11},
      {"display_text_color", "3", true, nullptr,
       "Error: Display text color must be between 1 and 8, inclusive",
       "Error: Unable to update display text color",
       [](const std::string& key, const std::string& text, Config& config) -> Refusal {
         // By its reading: "3abc", " 3" and "03" are colour 3.
         const int colour = streamInteger(text);
         if (colour < 1 || colour > 8) return key + " must be between 1 and 8 inclusive";
         config.displayTextColor = colour;
         return std::nullopt;
       },
       12},
      {"draw_mask", "true", true, nullptr, mustBe("draw_mask", "either true or false"),
       "Error: Unable to update draw_mask value", switchField<&Config::drawMask>, 9},
      {"liveness_check", "false", true, nullptr, mustBe("liveness_check", "either true or false"),
       "Error: Unable to update liveness_check", switchField<&Config::livenessCheck>, 13},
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
