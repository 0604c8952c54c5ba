#include "dbManager.h"

#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace {

using DbManagerTest = SettingsDirTest;

const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"offset_temperature", "0.0"},   {"stream_number", "6"},
    {"smallest_face_height", "40"},  {"websocket_port", "8091"},
    {"frame_count", "20"},           {"face_detection_mode", "versatile"},
    {"face_detection_filter", "balanced"}, {"temperature_unit", "F"},
    {"draw_temperature", "true"},    {"draw_mask", "true"},
    {"display_text", "Eye duct temperature"}, {"display_text_color", "3"},
    {"corridor", "false"},           {"liveness_check", "false"}};

// The message getConfig throws for the store's current contents; empty when it accepts them.
std::string configError(DbManager& db) {
  DbManager::Config config;
  try {
    db.getConfig(config);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(DbManagerTest, EmptyDirectoryGetsEveryDefault) {
  DbManager db(logger);
  db.initializeDefaults();
  for (const auto& [key, text] : kDefaults) {
    std::string stored;
    ASSERT_TRUE(db.getValue(key, stored)) << key;
    EXPECT_EQ(stored, text) << key;
  }

  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.offsetTemperature, 0.0f);
  EXPECT_EQ(config.streamNumber, 6);
  EXPECT_EQ(config.smallestFaceHeight, 40);
  EXPECT_EQ(config.websocketPort, 8091);
  EXPECT_EQ(config.frameCount, 20);
  EXPECT_EQ(config.faceDetectionMode, Pellucor::VERSATILE);
  EXPECT_EQ(config.faceDetectionFilter, Pellucor::BALANCED);
  EXPECT_EQ(config.temperatureUnit, DbManager::FAHRENHEIT);
  EXPECT_TRUE(config.drawTemperature);
  EXPECT_TRUE(config.drawMask);
  EXPECT_EQ(config.displayText, "Eye duct temperature");
  EXPECT_EQ(config.displayTextColor, 3);
  EXPECT_FALSE(config.corridor);
  EXPECT_FALSE(config.livenessCheck);
  EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

TEST_F(DbManagerTest, InitializeDefaultsKeepsStoredTextsEvenUnusableOnes) {
  DbManager db(logger);
  ASSERT_TRUE(db.updateValue("draw_mask", "yes"));
  ASSERT_TRUE(db.updateValue("stream_number", "1"));
  db.initializeDefaults();

  std::string stored;
  ASSERT_TRUE(db.getValue("draw_mask", stored));
  EXPECT_EQ(stored, "yes");

  DbManager::Config config;
  EXPECT_THROW(
      {
        try {
          db.getConfig(config);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Unsupported draw_mask configuration option: yes");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(errorCount("Unsupported draw_mask configuration option: yes"), 1);
  // Settings converted before the failure keep their new values.
  EXPECT_EQ(config.streamNumber, 1);
  EXPECT_TRUE(config.drawTemperature);
}

TEST_F(DbManagerTest, RestoreDefaultsRewritesAllButCorridor) {
  DbManager db(logger);
  db.initializeDefaults();
  ASSERT_TRUE(db.updateValue("corridor", "true"));
  ASSERT_TRUE(db.updateValue("display_text_color", "7"));
  ASSERT_TRUE(db.updateValue("temperature_unit", "C"));
  ASSERT_TRUE(db.restoreDefaults());

  for (const auto& [key, text] : kDefaults) {
    std::string stored;
    ASSERT_TRUE(db.getValue(key, stored));
    EXPECT_EQ(stored, key == "corridor" ? "true" : text) << key;
  }
}

TEST_F(DbManagerTest, IntegerSettingsAreDecimalNumbersAndNothingElse) {
  const std::vector<std::pair<std::string, int>> readable = {
      {"7", 7}, {"+5", 5}, {"-12", -12}, {"007", 7}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}};
  DbManager db(logger);
  db.initializeDefaults();
  for (const auto& [text, expected] : readable) {
    ASSERT_TRUE(db.updateValue("smallest_face_height", text));
    DbManager::Config config;
    db.getConfig(config);
    EXPECT_EQ(config.smallestFaceHeight, expected) << '"' << text << '"';
  }
  // Only writers are held to the stream numbers and the port range: an older value still
  // starts, the port on its low 16 bits.
  ASSERT_TRUE(db.updateValue("stream_number", "7"));
  ASSERT_TRUE(db.updateValue("websocket_port", "70000"));
  DbManager::Config wide;
  db.getConfig(wide);
  EXPECT_EQ(wide.streamNumber, 7);
  EXPECT_EQ(wide.websocketPort, 70000);
  // Texts an older version stored and read by their leading number: the start now ends on
  // them rather than run with a number the text does not say.
  for (const char* text : {"12abc", " 8", "8 ", "3\n", "abc", "3.7", "0x10", "99999999999", "+"}) {
    ASSERT_TRUE(db.updateValue("smallest_face_height", text));
    EXPECT_EQ(configError(db), "smallest_face_height must be a whole number") << '"' << text << '"';
  }
}

TEST_F(DbManagerTest, UnusableStoredTextsStopTheStartWithTheirKeyNamed) {
  struct Case {
    std::string key;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"smallest_face_height", "", "smallest_face_height must be a whole number"},
      {"websocket_port", " \t ", "websocket_port must be a whole number"},
      {"frame_count", "0", "frame_count must be at least 1"},
      {"frame_count", "-4", "frame_count must be at least 1"},
      {"frame_count", "none", "frame_count must be a whole number"},
      {"stream_number", " 6", "stream_number must be a whole number"},
      {"websocket_port", "0x1F9B", "websocket_port must be a whole number"},
      {"display_text", "bad\xFF", "display_text must be valid UTF-8"},
      {"face_detection_mode", "Robust", "Unsupported face_detection_mode configuration option: Robust"},
      {"face_detection_filter", "balanced ", "Unsupported face_detection_filter configuration option: balanced "},
      {"temperature_unit", "c", "Unsupported temperature_unit configuration option: c"},
      {"draw_temperature", "True", "Unsupported draw_temperature configuration option: True"},
      {"draw_mask", "FALSE", "Unsupported draw_mask configuration option: FALSE"},
      {"corridor", "true ", "Unsupported corridor configuration option: true "},
      {"liveness_check", "1", "Unsupported liveness_check configuration option: 1"},
      {"display_text_color", "0", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "9", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "red", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", " ", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "3\n", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", " 5x", "display_text_color must be between 1 and 8 inclusive"},
      {"offset_temperature", "0x10", "offset_temperature must be a decimal number from -10 to 10"},
      {"offset_temperature", "3e38", "offset_temperature must be a decimal number from -10 to 10"},
  };
  DbManager db(logger);
  db.initializeDefaults();
  for (const Case& c : cases) {
    ASSERT_TRUE(db.restoreDefaults());
    ASSERT_TRUE(db.updateValue("corridor", "false"));
    ASSERT_TRUE(db.updateValue(c.key, c.text));
    EXPECT_EQ(configError(db), c.message) << c.key << " = \"" << c.text << '"';
    EXPECT_EQ(errorCount(c.message), 1) << c.message;
    logLines.str("");
  }
}

TEST_F(DbManagerTest, ColourBoundsAndKeptTextsPass) {
  DbManager db(logger);
  db.initializeDefaults();
  for (const char* colour : {"1", "8"}) {
    ASSERT_TRUE(db.updateValue("display_text_color", colour));
    EXPECT_EQ(configError(db), "") << colour;
  }
  ASSERT_TRUE(db.updateValue("display_text", "  spaced\ttext "));
  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.displayText, "  spaced\ttext ");
}

// A calibration offset within 10 degrees of the configured unit, in decimal notation: what
// std::stof would also read (white space, a tail, hexadecimal, exponents, huge values) ends
// the start instead of shifting every reading.
TEST_F(DbManagerTest, OffsetTemperatureIsAPlausibleDecimalNumber) {
  DbManager db(logger);
  db.initializeDefaults();
  const std::vector<std::pair<std::string, float>> readable = {
      {"-1.5", -1.5f}, {"10", 10.0f}, {"-10.0", -10.0f}, {"+0.25", 0.25f}, {".5", 0.5f}, {"2.", 2.0f}};
  for (const auto& [text, expected] : readable) {
    ASSERT_TRUE(db.updateValue("offset_temperature", text));
    DbManager::Config config;
    db.getConfig(config);
    EXPECT_EQ(config.offsetTemperature, expected) << text;
  }
  const std::string refusal = "offset_temperature must be a decimal number from -10 to 10";
  for (const char* text : {" 2abc", "0x1p-2", "3e2", "1e2", "3e38", "1e40", "abc", "", " 1", "1\n",
                           "10.5", "-10.01", "inf", "nan"}) {
    ASSERT_TRUE(db.updateValue("offset_temperature", text));
    logLines.str("");
    EXPECT_EQ(configError(db), refusal) << '"' << text << '"';
    EXPECT_EQ(errorCount(refusal), 1) << '"' << text << '"';
  }
}

TEST_F(DbManagerTest, MissingRecordsAreReportedByKey) {
  DbManager db(logger);
  std::string value;
  EXPECT_FALSE(db.getValue("stream_number", value));
  EXPECT_EQ(errorCount("Unable to get value for key: stream_number"), 1);

  ASSERT_TRUE(db.updateValue("offset_temperature", "1.0"));
  DbManager::Config config;
  try {
    db.getConfig(config);
    ADD_FAILURE() << "a store without records was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to get value for key: stream_number");
  }
  // Once by getValue, once more by getConfig.
  EXPECT_EQ(errorCount("Unable to get value for key: stream_number"), 3);
  EXPECT_EQ(config.offsetTemperature, 1.0f);

  std::string json;
  logLines.str("");
  EXPECT_FALSE(db.getConfigJson(json));
  EXPECT_FALSE(json.empty());
  // Every key is still read and the failures each logged.
  EXPECT_EQ(errorCount("Unable to get value for key: corridor"), 1);
  EXPECT_EQ(errorCount("Unable to get value for key: offset_temperature"), 0);
}

TEST_F(DbManagerTest, OneHandleAtATime) {
  auto first = std::make_unique<DbManager>(logger);
  ASSERT_TRUE(first->updateValue("frame_count", "9"));
  try {
    DbManager second(logger);
    ADD_FAILURE() << "a second handle opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open or create database");
  }
  EXPECT_EQ(errorCount("Unable to open or create database"), 1);
  first.reset();

  DbManager third(logger);
  std::string value;
  ASSERT_TRUE(third.getValue("frame_count", value));
  EXPECT_EQ(value, "9");
}

TEST_F(DbManagerTest, UncreatableDirectoryThrowsAndLeavesOthersWorking) {
  const auto blocker = root / "plain_file";
  std::ofstream(blocker) << "not a directory";
  setenv("PELLUCOR_CONFIG_DIR", (blocker / "pellucor_config").c_str(), 1);
  try {
    DbManager db(logger);
    ADD_FAILURE() << "a store opened below a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open or create database");
  }
  EXPECT_EQ(errorCount("Unable to open or create database"), 1);

  setenv("PELLUCOR_CONFIG_DIR", storeDir.c_str(), 1);
  DbManager db(logger);
  db.initializeDefaults();
  EXPECT_EQ(configError(db), "");
}

TEST_F(DbManagerTest, JsonViewsListMembersInByteOrderWithFourSpaceIndent) {
  DbManager db(logger);
  db.initializeDefaults();
  // The default view is the stored view without corridor, which sorts first.
  const std::string editable =
      "    \"display_text\": \"Eye duct temperature\",\n"
      "    \"display_text_color\": \"3\",\n"
      "    \"draw_mask\": \"true\",\n"
      "    \"draw_temperature\": \"true\",\n"
      "    \"face_detection_filter\": \"balanced\",\n"
      "    \"face_detection_mode\": \"versatile\",\n"
      "    \"frame_count\": \"20\",\n"
      "    \"liveness_check\": \"false\",\n"
      "    \"offset_temperature\": \"0.0\",\n"
      "    \"smallest_face_height\": \"40\",\n"
      "    \"stream_number\": \"6\",\n"
      "    \"temperature_unit\": \"F\",\n"
      "    \"websocket_port\": \"8091\"\n"
      "}";
  std::string json;
  ASSERT_TRUE(db.getConfigJson(json));
  EXPECT_EQ(json, "{\n    \"corridor\": \"false\",\n" + editable);
  EXPECT_EQ(db.getDefaultConfigJson(), "{\n" + editable);
}

TEST_F(DbManagerTest, JsonViewsEscapeTextsAndSurviveInvalidUtf8) {
  DbManager db(logger);
  db.initializeDefaults();
  ASSERT_TRUE(db.updateValue("display_text", "Temp \"eye\"\\\n\xC2\xB0" "C"));
  std::string json;
  ASSERT_TRUE(db.getConfigJson(json));
  EXPECT_NE(json.find("\"display_text\": \"Temp \\\"eye\\\"\\\\\\n\xC2\xB0" "C\","),
            std::string::npos)
      << json;

  ASSERT_TRUE(db.updateValue("display_text", "bad \xFF\xC3 end"));
  ASSERT_TRUE(db.getConfigJson(json));
  EXPECT_NE(json.find("\"display_text\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD end\","),
            std::string::npos)
      << json;
}

}  // namespace
