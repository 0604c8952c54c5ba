// Writes the store refuses: the single write, the defaults written at start, and restoring
// the defaults, each with its log line and what stays written.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "dbManager.h"
#include "refusing_file_system.h"
#include "settings_fixture.h"

namespace {

// useFileSystem is static, so TearDown sets it back to nullptr before the base TearDown to keep
// this test's refusals out of later tests.
class WriteFailureTest : public SettingsDirTest {
 protected:
  void SetUp() override {
    SettingsDirTest::SetUp();
    DbManager::useFileSystem(&fileSystem);
  }
  void TearDown() override {
    DbManager::useFileSystem(nullptr);
    SettingsDirTest::TearDown();
  }
  // "(none)" marks a key that getValue reports as absent, keeping it apart from a key stored with
  // empty text.
  static std::string value(DbManager& db, const std::string& key) {
    std::string text;
    return db.getValue(key, text) ? text : "(none)";
  }

  RefusingFileSystem fileSystem;
};

// A refusal applies only to the named key: frame_count keeps its default "20" and reports one
// error line, while stream_number still writes.
TEST_F(WriteFailureTest, RefusedWriteIsLoggedAndReportedAndChangesNothing) {
  DbManager db(logger);
  db.initializeDefaults();
  fileSystem.refuse("frame_count");
  EXPECT_FALSE(db.updateValue("frame_count", "5"));
  EXPECT_EQ(errorCount("Unable to update value for key: frame_count"), 1) << log();
  EXPECT_EQ(value(db, "frame_count"), "20");
  EXPECT_TRUE(db.updateValue("stream_number", "3"));
  EXPECT_EQ(value(db, "stream_number"), "3");
}

// initializeDefaults stops at the first refused key: it throws, logs the same text once, and keeps
// the keys written before it (offset_temperature, websocket_port) while those after it
// (face_detection_mode, liveness_check) stay absent.
TEST_F(WriteFailureTest, RefusedDefaultStopsTheStartAndKeepsTheOnesBefore) {
  DbManager db(logger);
  fileSystem.refuse("frame_count");
  const std::string expected = "Unable to set default value: IO error: settings store: write refused";
  try {
    db.initializeDefaults();
    // Reached only when initializeDefaults returned without throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
  EXPECT_EQ(errorCount(expected), 1) << log();
  EXPECT_EQ(value(db, "offset_temperature"), "0.0");
  EXPECT_EQ(value(db, "websocket_port"), "8091");
  EXPECT_EQ(value(db, "frame_count"), "(none)");
  EXPECT_EQ(value(db, "face_detection_mode"), "(none)");
  EXPECT_EQ(value(db, "liveness_check"), "(none)");
}

// restoreDefaults goes on past a refused key and returns false: temperature_unit and
// liveness_check go back to "F" and "false" while display_text_color keeps "7"; once writes are
// accepted again, a second call succeeds.
TEST_F(WriteFailureTest, RestoreDefaultsTriesEveryWriteAndReportsTheRefusal) {
  DbManager db(logger);
  db.initializeDefaults();
  ASSERT_TRUE(db.updateValue("temperature_unit", "C"));
  ASSERT_TRUE(db.updateValue("display_text_color", "7"));
  ASSERT_TRUE(db.updateValue("liveness_check", "true"));
  fileSystem.refuse("display_text_color");
  EXPECT_FALSE(db.restoreDefaults());
  EXPECT_EQ(errorCount("Unable to update value for key: display_text_color"), 1) << log();
  EXPECT_EQ(value(db, "temperature_unit"), "F");
  EXPECT_EQ(value(db, "display_text_color"), "7");
  EXPECT_EQ(value(db, "liveness_check"), "false");
  fileSystem.acceptAll();
  EXPECT_TRUE(db.restoreDefaults());
  EXPECT_EQ(value(db, "display_text_color"), "3");
}

}  // namespace
