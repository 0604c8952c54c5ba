// The faceprint JSON form: exact layout, exact round trips (float and packed), and the
// documented failure of every malformed input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matcher/dbManager.h"

namespace {

using Pellucor::DbManager;
using Pellucor::Faceprint;

// Builds a template with fixed metadata; `packed` sets `modelOptions.matchSpeedOpt`, which later
// tests show is written as "matchSpeedOpt" rather than "none" and makes the writer treat each
// float as two sixteen-bit integers.
Faceprint makeFaceprint(std::vector<float> values, bool packed = false) {
  Faceprint faceprint;
  faceprint.featureVector = std::move(values);
  faceprint.sdkVersion = "0.8.4071";
  faceprint.modelName = "lite";
  faceprint.modelOptions.matchSpeedOpt = packed;
  return faceprint;
}

// Compares floats by bit pattern through memcpy, so -0.0 and 0.0 differ and slots built from raw
// integer halves are compared exactly where == could not.
std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Puts `low` in bits 0-15 and `high` in bits 16-31. Both go through uint16_t first so a negative
// half does not sign-extend over the other: low -1 becomes 0xFFFF, not 0xFFFFFFFF, and high -32641
// becomes 32895 before the shift.
float packSlot(std::int16_t low, std::int16_t high) {
  const std::uint32_t bits =
      static_cast<std::uint16_t>(low) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16);
  float slot;
  std::memcpy(&slot, &bits, sizeof slot);
  return slot;
}

// A faceprint that tells whether a failed read touched it.
Faceprint sentinel() {
  // Every field differs from what the tests' JSON carries, so afterwards each field shows whether
  // the reader assigned it.
  Faceprint faceprint = makeFaceprint({7.0f, 8.0f});
  faceprint.sdkVersion = "old-version";
  faceprint.modelName = "old-model";
  faceprint.modelOptions.matchSpeedOpt = true;
  return faceprint;
}

// Expects four-space indentation, keys in alphabetical order, no trailing newline, and each float
// written as its widened double in shortest round-trip text: 0.1f prints as 0.10000000149011612,
// 1e15f as 999999986991104.0, and whole values keep a ".0".
TEST(FaceprintJson, WritesTheDocumentedLayoutAndNumbers) {
  const Faceprint faceprint =
      makeFaceprint({0.1f, 1.0f, 0.0f, 0.00025f, 250.5f, 1e-05f, 1.5e20f, 1e15f, -2.0f});
  EXPECT_EQ(DbManager::faceprintToJson(faceprint),
            "{\n"
            "    \"feature_vector\": [\n"
            "        0.10000000149011612,\n"
            "        1.0,\n"
            "        0.0,\n"
            "        0.0002500000118743628,\n"
            "        250.5,\n"
            "        9.999999747378752e-06,\n"
            "        1.500000030061316e+20,\n"
            "        999999986991104.0,\n"
            "        -2.0\n"
            "    ],\n"
            "    \"model_name\": \"lite\",\n"
            "    \"model_options\": \"none\",\n"
            "    \"sdk_version\": \"0.8.4071\"\n"
            "}");
}

TEST(FaceprintJson, EmptyVectorWritesEmptyArrayAndReadsBack) {
  const std::string text = DbManager::faceprintToJson(makeFaceprint({}));
  // An empty array is written on the key's own line as "[]", not opened over several lines.
  EXPECT_NE(text.find("\"feature_vector\": [],"), std::string::npos) << text;
  Faceprint read = sentinel();
  // Reading replaces the sentinel's two values with none, and "none" clears the sentinel's true
  // `matchSpeedOpt`.
  ASSERT_EQ(DbManager::jsonToFaceprint(text, read), Pellucor::SUCCESS);
  EXPECT_TRUE(read.featureVector.empty());
  EXPECT_FALSE(read.modelOptions.matchSpeedOpt);
}

TEST(FaceprintJson, FloatTemplatesRoundTripBitForBit) {
  // A fixed seed gives the same 128 values on every run; the first four are then overwritten with
  // edge cases: the smallest subnormal, the largest float, the negated smallest normal, and
  // negative zero.
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  std::vector<float> values(128);
  for (float& value : values) value = normal(random);
  values[0] = std::numeric_limits<float>::denorm_min();
  values[1] = std::numeric_limits<float>::max();
  values[2] = -std::numeric_limits<float>::min();
  values[3] = -0.0f;
  Faceprint original = makeFaceprint(values);
  original.modelName = "qzv4";
  // Quotes, a backslash and non-ASCII bytes check that string escaping also survives the round
  // trip.
  original.sdkVersion = "v \"quoted\" \\ \xC3\xA9";

  Faceprint read;
  ASSERT_EQ(DbManager::jsonToFaceprint(DbManager::faceprintToJson(original), read), Pellucor::SUCCESS);
  ASSERT_EQ(read.featureVector.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Bit comparison is needed because -0.0f == 0.0f, and a decimal form one digit too short would
    // change the last bits.
    EXPECT_EQ(bitsOf(read.featureVector[i]), bitsOf(values[i])) << "element " << i;
  }
  EXPECT_EQ(read.modelName, "qzv4");
  EXPECT_EQ(read.sdkVersion, original.sdkVersion);
}

TEST(FaceprintJson, PackedTemplatesCarryTheirSixteenBitValues) {
  // Includes the slots that no float text could hold: all-zero and all-one exponents.
  const std::vector<std::pair<std::int16_t, std::int16_t>> pairs = {
      {0, 0},          {1, 0},    {-1, -1},     {32767, 32767},  {-32768, -32768},
      {12345, -32641}, {-5, 127}, {100, 32640}, {-32768, 32767}, {0, -128}};
  std::vector<float> slots;
  // Ten pairs give ten float slots; the writer emits each slot as two integers, low half first.
  for (const auto& pair : pairs) slots.push_back(packSlot(pair.first, pair.second));
  const Faceprint original = makeFaceprint(slots, true);

  const std::string text = DbManager::faceprintToJson(original);
  // Parsed separately with the library so the element types can be checked apart from the
  // project's own reader.
  const nlohmann::json json = nlohmann::json::parse(text);
  ASSERT_EQ(json["feature_vector"].size(), 2 * pairs.size());
  // Pair five is {12345, -32641}, so its halves land at array positions 10 and 11.
  EXPECT_EQ(json["feature_vector"][10], 12345);
  EXPECT_EQ(json["feature_vector"][11], -32641);
  // The negative high half must appear as an integer, not as a float form of the slot.
  EXPECT_TRUE(json["feature_vector"][11].is_number_integer());
  EXPECT_EQ(json["model_options"], "matchSpeedOpt");

  Faceprint read;
  // Reading rebuilds each slot from its two integers, and "matchSpeedOpt" sets the flag again.
  ASSERT_EQ(DbManager::jsonToFaceprint(text, read), Pellucor::SUCCESS);
  ASSERT_EQ(read.featureVector.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(bitsOf(read.featureVector[i]), bitsOf(slots[i])) << "slot " << i;
  }
  EXPECT_TRUE(read.modelOptions.matchSpeedOpt);
}

TEST(FaceprintJson, MalformedPackedValuesAreRefused) {
  // Wraps the given array elements in an otherwise valid packed document.
  const auto textWith = [](const std::string& values) {
    return "{\"feature_vector\": [" + values +
           "], \"model_name\": \"lite\", \"model_options\": \"matchSpeedOpt\", "
           "\"sdk_version\": \"x\"}";
  };
  // Each list breaks one packed rule: an odd count, a value just outside the int16 range on either
  // side, a fraction, or a magnitude far beyond int16 (including the largest uint64).
  for (const std::string values : {"1, 2, 3", "1, 32768", "-32769, 0", "0.5, 1", "1e10, 0", "1e300, 0",
                                   "-1e300, 0", "18446744073709551615, 0"}) {
    Faceprint read;
    EXPECT_THROW(DbManager::jsonToFaceprint(textWith(values), read), std::runtime_error) << values;
    // Nothing is stored for a list that is refused; the vector stays empty.
    EXPECT_TRUE(read.featureVector.empty()) << values;
  }
  Faceprint read;
  // A string element fails in the library's own conversion, so it is a type_error rather than the
  // reader's runtime_error.
  EXPECT_THROW(DbManager::jsonToFaceprint(textWith("1, \"2\""), read), nlohmann::json::type_error);
  // Integral doubles and booleans are accepted: 2.0 is taken as 2 and true as 1, so the second
  // slot equals packSlot(2, 1).
  ASSERT_EQ(DbManager::jsonToFaceprint(textWith("-32768, 32767, 2.0, true"), read), Pellucor::SUCCESS);
  ASSERT_EQ(read.featureVector.size(), 2u);
  EXPECT_EQ(bitsOf(read.featureVector[0]), bitsOf(packSlot(-32768, 32767)));
  EXPECT_EQ(bitsOf(read.featureVector[1]), bitsOf(packSlot(2, 1)));
}

// Member order is free and unknown members are skipped; in a float template, true and false become
// 1 and 0 and integers become floats.
TEST(FaceprintJson, ReadsKeysInAnyOrderIgnoringExtraMembersAndConvertingElements) {
  const std::string text =
      "{\"extra\": {\"nested\": [1]}, \"sdk_version\": \"s\", \"model_options\": \"none\","
      " \"feature_vector\": [1, 2.5, true, false, -3], \"model_name\": \"qzv4\"}";
  Faceprint read;
  ASSERT_EQ(DbManager::jsonToFaceprint(text, read), Pellucor::SUCCESS);
  EXPECT_EQ(read.featureVector, (std::vector<float>{1.0f, 2.5f, 1.0f, 0.0f, -3.0f}));
  EXPECT_EQ(read.modelName, "qzv4");
  EXPECT_EQ(read.sdkVersion, "s");
}

// Member order is fixed by key name, not by which field is filled first, and the text ends at the
// closing brace.
TEST(FaceprintJson, KeyOrderDoesNotDependOnAssignment) {
  const std::string text = DbManager::faceprintToJson(makeFaceprint({1.0f}));
  const size_t features = text.find("feature_vector");
  const size_t name = text.find("model_name");
  const size_t options = text.find("model_options");
  const size_t version = text.find("sdk_version");
  EXPECT_LT(features, name);
  EXPECT_LT(name, options);
  EXPECT_LT(options, version);
  EXPECT_NE(text.back(), '\n');
}

TEST(FaceprintJson, MissingKeysAndNonObjectsLeaveTheTemplateUntouched) {
  // Non-object values, an empty object, and four objects that each lack one of the four required
  // keys.
  for (const std::string text :
       {"[1, 2]", "3", "\"text\"", "null", "{}",
        "{\"model_name\": \"a\", \"model_options\": \"none\", \"feature_vector\": []}",
        "{\"sdk_version\": \"a\", \"model_options\": \"none\", \"feature_vector\": []}",
        "{\"sdk_version\": \"a\", \"model_name\": \"a\", \"feature_vector\": []}",
        "{\"sdk_version\": \"a\", \"model_name\": \"a\", \"model_options\": \"none\"}"}) {
    Faceprint read = sentinel();
    // Such input is reported by return code, not by exception, and leaves every field as it was.
    EXPECT_EQ(DbManager::jsonToFaceprint(text, read), Pellucor::OPERATION_FAILED) << text;
    EXPECT_EQ(read.modelName, "old-model") << text;
    EXPECT_EQ(read.featureVector.size(), 2u) << text;
  }
}

TEST(FaceprintJson, TextThatIsNotOneJsonValueThrowsParseError) {
  // Empty text, an unclosed object, trailing values or junk, a comment and a truncated literal:
  // none is exactly one JSON value.
  for (const std::string text : {"", "{", "{\"a\": 1} {}", "{\"a\": 1} x", "// c\n{}", "nul"}) {
    Faceprint read = sentinel();
    // The parser throws before any field is assigned, so the sentinel's model name survives.
    EXPECT_THROW(DbManager::jsonToFaceprint(text, read), nlohmann::json::parse_error) << text;
    EXPECT_EQ(read.modelName, "old-model");
  }
}

// One member's bad JSON per case, the expected message fragment, and the state that should remain
// afterwards. Together the cases show the read order: model_name, sdk_version, model_options, then
// feature_vector.
struct TypeErrorCase {
  const char* name;
  const char* sdkVersion;
  const char* modelName;
  const char* modelOptions;
  const char* features;
  const char* message;
  const char* nameAfter;
  const char* versionAfter;
  // The vector is cleared before its elements are converted, so a bad element leaves it empty
  // rather than partly filled.
  bool featuresEmptied;
};

TEST(FaceprintJson, WrongTypesRaiseTheLibraryErrorInFieldOrder) {
  // The "name" case leaves a valid version unset, so the name is read first; the "version" case
  // has the name already set.
  const TypeErrorCase cases[] = {
      {"name", "\"v\"", "5", "\"none\"", "[]", "type must be string, but is number", "old-model",
       "old-version", false},
      {"version", "null", "\"n\"", "\"none\"", "[]", "type must be string, but is null", "n", "old-version",
       false},
      {"options", "\"v\"", "\"n\"", "[1]", "[]", "type must be string, but is array", "n", "v", false},
      {"features", "\"v\"", "\"n\"", "\"none\"", "{}", "type must be array, but is object", "n", "v", true},
      {"string features", "\"v\"", "\"n\"", "\"none\"", "\"1,2\"", "type must be array, but is string", "n",
       "v", true},
      {"element", "\"v\"", "\"n\"", "\"none\"", "[1, \"2\"]", "type must be number, but is string", "n", "v",
       true},
      {"null element", "\"v\"", "\"n\"", "\"none\"", "[null]", "type must be number, but is null", "n", "v",
       true},
  };
  for (const TypeErrorCase& c : cases) {
    const std::string text = std::string("{\"sdk_version\": ") + c.sdkVersion +
                             ", \"model_name\": " + c.modelName + ", \"model_options\": " + c.modelOptions +
                             ", \"feature_vector\": " + c.features + "}";
    Faceprint read = sentinel();
    // Only type_error is caught; any other exception escapes and fails the test by itself.
    try {
      DbManager::jsonToFaceprint(text, read);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const nlohmann::json::type_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
    }
    // The fields already assigned before the failing one keep their new values, so a failed read
    // can leave the template partly updated.
    EXPECT_EQ(read.modelName, c.nameAfter) << c.name;
    EXPECT_EQ(read.sdkVersion, c.versionAfter) << c.name;
    EXPECT_EQ(read.featureVector.empty(), c.featuresEmptied) << c.name;
  }
}

// Option text is case-sensitive. Name and version are assigned before the throw, but the flag and
// the two-element vector stay, so the option is checked before either is set.
TEST(FaceprintJson, UnknownModelOptionThrowsAfterNameAndVersionAreSet) {
  const std::string text =
      "{\"sdk_version\": \"v\", \"model_name\": \"n\", \"model_options\": \"MatchSpeedOpt\","
      " \"feature_vector\": [1.0]}";
  Faceprint read = sentinel();
  try {
    DbManager::jsonToFaceprint(text, read);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unexpected model option: MatchSpeedOpt");
  }
  EXPECT_EQ(read.modelName, "n");
  EXPECT_EQ(read.sdkVersion, "v");
  EXPECT_TRUE(read.modelOptions.matchSpeedOpt);
  EXPECT_EQ(read.featureVector.size(), 2u);
}

TEST(ModelOptionText, ConvertsBothWaysAndRefusesOtherTexts) {
  Pellucor::ModelOptions options;
  // A default-constructed `ModelOptions` has the flag off.
  EXPECT_EQ(DbManager::stringifyModelOptions(options), "none");
  options.matchSpeedOpt = true;
  EXPECT_EQ(DbManager::stringifyModelOptions(options), "matchSpeedOpt");
  EXPECT_FALSE(DbManager::destringifyModelOptions("none").matchSpeedOpt);
  EXPECT_TRUE(DbManager::destringifyModelOptions("matchSpeedOpt").matchSpeedOpt);
  // Empty text, other capitalisations, and trailing whitespace are all refused; the message
  // repeats the text exactly as given.
  for (const std::string text : {"", "None", "matchspeedopt", "none ", "matchSpeedOpt\n"}) {
    try {
      DbManager::destringifyModelOptions(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Unexpected model option: " + text);
    }
  }
}

}  // namespace
