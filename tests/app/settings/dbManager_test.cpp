/*
 * Tests DbManager over a LevelDB store in the fixture's settings directory: writing and restoring
 * defaults, converting stored texts into DbManager::Config, the JSON views, and opening the store.
 * Several tests bypass DbManager with writeRaw, which puts texts straight into LevelDB, then
 * reopen through startOver, which mirrors the controller's start: initializeDefaults, then
 * getConfig. Refusals surface as exceptions whose messages are compared exactly, and the fixture's
 * errorCount checks how often each was logged. writeRaw opens the database itself, so it runs only
 * while no DbManager holds the directory; each startOver handle closes when the helper returns.
 */
#include "dbManager.h"

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "settings_fixture.h"

namespace {

using DbManagerTest = SettingsDirTest;

// The fourteen texts initializeDefaults writes into an empty store; restoreDefaults writes the
// same set except corridor.
const std::vector<std::pair<std::string, std::string>> kDefaults = {{"offset_temperature", "0.0"},
                                                                    {"stream_number", "6"},
                                                                    {"smallest_face_height", "40"},
                                                                    {"websocket_port", "8091"},
                                                                    {"frame_count", "20"},
                                                                    {"face_detection_mode", "versatile"},
                                                                    {"face_detection_filter", "balanced"},
                                                                    {"temperature_unit", "F"},
                                                                    {"draw_temperature", "true"},
                                                                    {"draw_mask", "true"},
                                                                    {"display_text", "Eye duct temperature"},
                                                                    {"display_text_color", "3"},
                                                                    {"corridor", "false"},
                                                                    {"liveness_check", "false"}};

// The message getConfig throws for the store's current contents; empty when it accepts them.
std::string configError(DbManager& db) {
  // Catches any std::exception, including the invalid_argument and out_of_range that std::stof
  // throws, so every refusal tested here becomes comparable text.
  DbManager::Config config;
  try {
    db.getConfig(config);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes records straight into the store's database, as another writer or an older release
// leaves them: nothing of this program checks them on the way in.
void writeRaw(const std::filesystem::path& dir,
              const std::vector<std::pair<std::string, std::string>>& records) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* opened = nullptr;
  // A failed ASSERT here returns only from this helper; the calling test carries on with whatever
  // the store holds.
  ASSERT_TRUE(leveldb::DB::Open(options, dir.string(), &opened).ok());
  // Owning the handle closes the database and releases its lock when the helper returns, before
  // the next DbManager opens the same directory.
  const std::unique_ptr<leveldb::DB> db(opened);
  // Records under the same keys are overwritten; keys not listed keep what earlier iterations or
  // starts left.
  for (const auto& [key, value] : records) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
}

// The start as the controller makes it over what the store holds: missing defaults written,
// then the whole set read. `error` is what it threw, empty when it started.
struct Start {
  // When getConfig throws, settings converted before the failure keep their new values and the
  // rest stay as constructed.
  DbManager::Config config;
  std::string error;
};

Start startOver(const std::shared_ptr<spdlog::logger>& logger) {
  Start start;
  // A local handle, so the store is closed again on return and the next writeRaw can open it.
  DbManager db(logger);
  // initializeDefaults keeps texts already stored, so the raw texts reach getConfig while missing
  // keys get their defaults.
  db.initializeDefaults();
  try {
    db.getConfig(start.config);
  } catch (const std::exception& e) {
    start.error = e.what();
  }
  return start;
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
  // No "error" anywhere in the log: writing and reading the defaults must not report a missing key
  // or a refusal.
  EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

// A stored text that cannot be converted is kept by initializeDefaults; it only stops the start
// later, inside getConfig.
TEST_F(DbManagerTest, InitializeDefaultsKeepsStoredTextsEvenUnusableOnes) {
  DbManager db(logger);
  ASSERT_TRUE(db.updateValue("draw_mask", "yes"));
  ASSERT_TRUE(db.updateValue("stream_number", "1"));
  db.initializeDefaults();

  std::string stored;
  ASSERT_TRUE(db.getValue("draw_mask", stored));
  EXPECT_EQ(stored, "yes");

  DbManager::Config config;
  // The inner try checks the exact message and then rethrows, so EXPECT_THROW still sees the
  // runtime_error type.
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
  // getConfig both throws the refusal and logs it, once.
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
  // Afterwards temperature_unit is back to "F" and display_text_color to "3", while corridor keeps
  // "true".
  ASSERT_TRUE(db.restoreDefaults());

  for (const auto& [key, text] : kDefaults) {
    std::string stored;
    ASSERT_TRUE(db.getValue(key, stored));
    EXPECT_EQ(stored, key == "corridor" ? "true" : text) << key;
  }
}

// Each integer setting is read as a fresh text stream reads an int, from whatever text a
// writer left: the start never fails on one of them alone.
TEST_F(DbManagerTest, IntegerSettingsReadLikeStreamExtraction) {
  // Traced as stream extraction: leading whitespace is skipped and digits are read up to the first
  // non-digit ("12abc" gives 12, "3e2" gives 3, "0x10" gives 0 because reading stops at the x),
  // text without digits gives 0, and values beyond int clamp to INT_MAX or INT_MIN.
  const std::vector<std::pair<std::string, int>> cases = {{"12abc", 12},
                                                          {" 8", 8},
                                                          {"abc", 0},
                                                          {"3.7", 3},
                                                          {"7", 7},
                                                          {"+5", 5},
                                                          {"-12", -12},
                                                          {"03", 3},
                                                          {"3e2", 3},
                                                          {"12.5", 12},
                                                          {"0x10", 0},
                                                          {"3\n", 3},
                                                          {"\t 4 ", 4},
                                                          {"", 0},
                                                          {" \t ", 0},
                                                          {"+", 0},
                                                          {"99999999999", INT_MAX},
                                                          {"-99999999999", INT_MIN}};
  for (const auto& [text, expected] : cases) {
    // The three integer keys share each text, so one start checks all three conversions alike.
    writeRaw(storeDir, {{"stream_number", text}, {"smallest_face_height", text}, {"websocket_port", text}});
    const Start start = startOver(logger);
    // ASSERT rather than EXPECT: after a thrown start the value checks would compare fields
    // getConfig never filled.
    ASSERT_EQ(start.error, "") << '"' << text << '"';
    EXPECT_EQ(start.config.streamNumber, expected) << '"' << text << '"';
    EXPECT_EQ(start.config.smallestFaceHeight, expected) << '"' << text << '"';
    EXPECT_EQ(start.config.websocketPort, expected) << '"' << text << '"';
  }
  // Only writers are held to the stream numbers and the port range: an older value still
  // starts, the port on its low 16 bits.
  writeRaw(storeDir, {{"stream_number", "7"},
                      {"websocket_port", "70000"},
                      {"frame_count", " 12.5"},
                      {"display_text_color", "5x"}});
  // Same extraction again: " 12.5" gives 12 and "5x" gives 5, while the port keeps the full 70000
  // in the config.
  const Start wide = startOver(logger);
  ASSERT_EQ(wide.error, "");
  EXPECT_EQ(wide.config.streamNumber, 7);
  EXPECT_EQ(wide.config.websocketPort, 70000);
  EXPECT_EQ(wide.config.frameCount, 12);
  EXPECT_EQ(wide.config.displayTextColor, 5);
  EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

TEST_F(DbManagerTest, UnusableStoredTextsStopTheStartWithTheirKeyNamed) {
  struct Case {
    std::string key;
    std::string text;
    std::string message;
  };
  // frame_count texts that extract below 1 are refused, "none" and "" through their 0; choice and
  // boolean texts must match exactly, case and trailing space included; the colour "99999999999"
  // clamps to INT_MAX and so falls outside 1 to 8; the offset must lie within plus or minus 1e29.
  const std::vector<Case> cases = {
      {"frame_count", "0", "frame_count must be at least 1"},
      {"frame_count", "-4", "frame_count must be at least 1"},
      {"frame_count", "none", "frame_count must be at least 1"},
      {"frame_count", "", "frame_count must be at least 1"},
      {"face_detection_mode", "Robust", "Unsupported face_detection_mode configuration option: Robust"},
      {"face_detection_filter", "balanced ",
       "Unsupported face_detection_filter configuration option: balanced "},
      {"temperature_unit", "c", "Unsupported temperature_unit configuration option: c"},
      {"draw_temperature", "True", "Unsupported draw_temperature configuration option: True"},
      {"draw_mask", "FALSE", "Unsupported draw_mask configuration option: FALSE"},
      {"corridor", "true ", "Unsupported corridor configuration option: true "},
      {"liveness_check", "1", "Unsupported liveness_check configuration option: 1"},
      {"display_text_color", "0", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "9", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "red", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", " ", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "-3", "display_text_color must be between 1 and 8 inclusive"},
      {"display_text_color", "99999999999", "display_text_color must be between 1 and 8 inclusive"},
      {"offset_temperature", "inf", "offset_temperature must be a finite number from -1e29 to 1e29"},
      {"offset_temperature", "-infinity", "offset_temperature must be a finite number from -1e29 to 1e29"},
      {"offset_temperature", "nan", "offset_temperature must be a finite number from -1e29 to 1e29"},
      {"offset_temperature", "3e38", "offset_temperature must be a finite number from -1e29 to 1e29"},
      {"offset_temperature", "-1.5e29", "offset_temperature must be a finite number from -1e29 to 1e29"},
  };
  // One handle serves every case: each iteration restores the defaults and resets corridor, which
  // the restore leaves alone, so only c.key holds an unusable text when getConfig runs.
  DbManager db(logger);
  db.initializeDefaults();
  for (const Case& c : cases) {
    ASSERT_TRUE(db.restoreDefaults());
    ASSERT_TRUE(db.updateValue("corridor", "false"));
    ASSERT_TRUE(db.updateValue(c.key, c.text));
    EXPECT_EQ(configError(db), c.message) << c.key << " = \"" << c.text << '"';
    EXPECT_EQ(errorCount(c.message), 1) << c.message;
    // Empties the captured log so the next case's count starts from zero.
    logLines.str("");
  }
}

TEST_F(DbManagerTest, ColourByItsReadingAndTextsAsStored) {
  // The colour is read by the same extraction as the integers: "3abc" gives 3, "+4" gives 4, "7.9"
  // gives 7.
  const std::vector<std::pair<std::string, int>> colours = {{"1", 1},  {"8", 8},  {"3abc", 3}, {" 3", 3},
                                                            {"03", 3}, {"+4", 4}, {"3\n", 3},  {"7.9", 7}};
  for (const auto& [text, expected] : colours) {
    writeRaw(storeDir, {{"display_text_color", text}});
    const Start start = startOver(logger);
    ASSERT_EQ(start.error, "") << '"' << text << '"';
    EXPECT_EQ(start.config.displayTextColor, expected) << '"' << text << '"';
  }
  // The display text is taken as stored, also when it is not UTF-8: the JSON views replace
  // what they cannot write.
  for (const char* text : {"  spaced\ttext ", "bad\xFF"}) {
    writeRaw(storeDir, {{"display_text", text}});
    const Start start = startOver(logger);
    ASSERT_EQ(start.error, "") << text;
    // Compared byte for byte with the written text: no trimming and no re-encoding at the start.
    EXPECT_EQ(start.config.displayText, text);
  }
}

// The offset is read as std::stof reads it, with its own exceptions unlogged; what it reads
// must be finite and leave every reading and its running sums finite.
TEST_F(DbManagerTest, OffsetTemperatureConvertsAsStof) {
  // Traced as std::stof: leading whitespace is skipped, trailing text is ignored (" 2abc" gives
  // 2), hex floats are read ("0x1p-2" is 1 times 2 to the -2, so 0.25) and exponents are applied
  // ("3e2" gives 300); plus and minus 1e29 are the widest accepted.
  const std::vector<std::pair<std::string, float>> readable = {
      {"-1.5", -1.5f}, {" 2abc", 2.0f}, {"0x1p-2", 0.25f}, {"3e2", 300.0f},  {"12.5", 12.5f},
      {"-15", -15.0f}, {"\n1", 1.0f},   {"1e29", 1e29f},   {"-1e29", -1e29f}};
  for (const auto& [text, expected] : readable) {
    writeRaw(storeDir, {{"offset_temperature", text}});
    const Start start = startOver(logger);
    ASSERT_EQ(start.error, "") << '"' << text << '"';
    EXPECT_EQ(start.config.offsetTemperature, expected) << '"' << text << '"';
  }

  // The store left by the loop holds every key, so getConfig reaches offset_temperature with only
  // the texts written below.
  DbManager db(logger);
  DbManager::Config config;
  ASSERT_TRUE(db.updateValue("offset_temperature", "abc"));
  // "abc" has no number, so std::stof throws invalid_argument, which reaches the caller as it is.
  try {
    db.getConfig(config);
    ADD_FAILURE() << "abc was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stof");
  }
  // 1e40 is beyond float range, so std::stof throws out_of_range instead of returning a value.
  ASSERT_TRUE(db.updateValue("offset_temperature", "1e40"));
  try {
    db.getConfig(config);
    ADD_FAILURE() << "1e40 was accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stof");
  }
  EXPECT_EQ(log().find("error"), std::string::npos) << "stof failures are not logged";
}

TEST_F(DbManagerTest, MissingRecordsAreReportedByKey) {
  DbManager db(logger);
  std::string value;
  EXPECT_FALSE(db.getValue("stream_number", value));
  EXPECT_EQ(errorCount("Unable to get value for key: stream_number"), 1);

  // With only the offset stored, getConfig converts it and then throws at stream_number, the first
  // missing key it reaches.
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
  // Cleared so the counts below reflect getConfigJson alone.
  logLines.str("");
  // getConfigJson reports failure yet still fills `json` from the keys it could read.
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
    // While `first` holds the directory, constructing another DbManager on it throws.
    DbManager second(logger);
    ADD_FAILURE() << "a second handle opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open or create database");
  }
  EXPECT_EQ(errorCount("Unable to open or create database"), 1);
  // Destroying the first handle releases the directory; the next handle opens it and reads what
  // the first wrote.
  first.reset();

  DbManager third(logger);
  std::string value;
  ASSERT_TRUE(third.getValue("frame_count", value));
  EXPECT_EQ(value, "9");
}

TEST_F(DbManagerTest, UncreatableDirectoryThrowsAndLeavesOthersWorking) {
  const auto blocker = root / "plain_file";
  // A regular file in the path makes creating the store directory below it fail.
  std::ofstream(blocker) << "not a directory";
  // DbManager opens the directory named by PELLUCOR_CONFIG_DIR, as this test expects.
  setenv("PELLUCOR_CONFIG_DIR", (blocker / "pellucor_config").c_str(), 1);
  try {
    DbManager db(logger);
    ADD_FAILURE() << "a store opened below a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open or create database");
  }
  EXPECT_EQ(errorCount("Unable to open or create database"), 1);

  // Pointing back to the real directory shows that a failed open leaves nothing behind that stops
  // a later handle.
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
  // corridor sorts first, so the stored view is the editable text with the corridor member put in
  // front of it.
  EXPECT_EQ(json, "{\n    \"corridor\": \"false\",\n" + editable);
  // The same editable text as the stored view, apart from the corridor member, so the two views
  // can be compared line for line.
  EXPECT_EQ(db.getDefaultConfigJson(), "{\n" + editable);
}

TEST_F(DbManagerTest, JsonViewsEscapeTextsAndSurviveInvalidUtf8) {
  DbManager db(logger);
  db.initializeDefaults();
  // A quote, a backslash, a newline and a valid multi-byte UTF-8 sequence in one text.
  ASSERT_TRUE(db.updateValue("display_text",
                             "Temp \"eye\"\\\n\xC2\xB0"
                             "C"));
  std::string json;
  ASSERT_TRUE(db.getConfigJson(json));
  // The quotes, the backslash and the newline are escaped, while the multi-byte sequence is
  // written as its own bytes.
  EXPECT_NE(json.find("\"display_text\": \"Temp \\\"eye\\\"\\\\\\n\xC2\xB0"
                      "C\","),
            std::string::npos)
      << json;

  // Two bytes that are not valid UTF-8 between plain text.
  ASSERT_TRUE(db.updateValue("display_text", "bad \xFF\xC3 end"));
  ASSERT_TRUE(db.getConfigJson(json));
  // getConfigJson still succeeds: each invalid byte is replaced and the text around them is kept.
  EXPECT_NE(json.find("\"display_text\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD end\","), std::string::npos) << json;
}

}  // namespace
