// Settings writes that the store refuses: each setting's own 500 reply to POST "/config",
// and "/restore-defaults" answering 500 while it still writes every other default.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "refusing_file_system.h"
#include "server_fixture.h"

namespace {

// All tests here send DbManager's file access through `fileSystem`, which is installed after the
// base setup and removed at teardown, so a test can refuse chosen store writes while the server
// runs.
class WriteFailureTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    DbManager::useFileSystem(&fileSystem);
  }
  void TearDown() override {
    // The server is stopped while `fileSystem` is still installed, so no request can reach the
    // file system after the pointer is cleared and the member is destroyed.
    server.reset();
    DbManager::useFileSystem(nullptr);
    ServerTest::TearDown();
  }
  // Reads the current settings through the server's GET "/config" reply, parsed as JSON, so whole
  // snapshots can be compared at once.
  nlohmann::json stored() { return nlohmann::json::parse(get("/config").body); }

  RefusingFileSystem fileSystem;
};

TEST_F(WriteFailureTest, EachSettingNamesItsRefusedWrite) {
  seedStore();
  startServer();
  // Taken before any write is refused, so the end of the test can show that no refused POST
  // changed a stored value.
  const nlohmann::json before = stored();
  fileSystem.refuse("");
  const struct {
    const char* name;
    const char* value;  // one the setting's check accepts
    const char* body;
  } cases[] = {
      {"temperature_unit", "C", "Error: Unable to update temperature units"},
      {"websocket_port", "9000", "Error: Unable to update websocket port"},
      {"offset_temperature", "1.5", "Error: Unable to update offset temperature"},
      {"frame_count", "7", "Error: Unable to update frame count"},
      {"stream_number", "3", "Error: Unable to update stream number"},
      {"face_detection_mode", "robust", "Error: Unable to update face detection mode"},
      {"face_detection_filter", "unfiltered", "Error: Unable to update face detection filter"},
      {"smallest_face_height", "90", "Error: Unable to update smallest face height"},
      {"display_text", "Hello", "Error: Unable to update display text"},
      {"display_text_color", "5", "Error: Unable to update display text color"},
      {"draw_temperature", "false", "Error: Unable to update draw_temperature"},
      {"draw_mask", "false", "Error: Unable to update draw_mask value"},
      {"liveness_check", "true", "Error: Unable to update liveness_check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request posts one setting as a form body name=value, so each 500 and its body belong to
    // a single setting.
    const CurlReply reply = curl(url("/config") + " --data '" + c.name + "=" + c.value + "'");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.contentType, "text/plain");
  }
  // Refusals are lifted before reading back, so the snapshot compared with `before` comes from a
  // store that accepts writes again.
  fileSystem.acceptAll();
  EXPECT_EQ(stored(), before) << "a refused write changed a setting";
  server.reset();
  const std::string log = serverLog();
  // Besides its reply, a refused write must leave a log line naming its key; the log is searched
  // only after the server was reset.
  for (const auto& c : cases) {
    EXPECT_NE(log.find(std::string("[error] Unable to update value for key: ") + c.name), std::string::npos)
        << c.name;
  }
}

TEST_F(WriteFailureTest, RestoreDefaultsWritesTheOthersAndAnswers500) {
  // Non-default texts for settings restored before and after display_text_color, plus corridor,
  // which a restore leaves as it is.
  seedStore([](DbManager& db) {
    db.updateValue("temperature_unit", "C");
    db.updateValue("display_text_color", "7");
    db.updateValue("liveness_check", "true");
    db.updateValue("corridor", "true");
  });
  startServer();
  // With only display_text_color refused, the stored values on either side of it show that the
  // restore goes on past a failed write, yet still answers 500.
  fileSystem.refuse("display_text_color");
  const CurlReply reply = get("/restore-defaults");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error: Unable to restore defaults");
  EXPECT_EQ(reply.contentType, "text/plain");
  fileSystem.acceptAll();
  const nlohmann::json config = stored();
  EXPECT_EQ(config["temperature_unit"], "F");    // before the refused one
  EXPECT_EQ(config["display_text_color"], "7");  // refused
  EXPECT_EQ(config["liveness_check"], "false");  // after it: still attempted
  EXPECT_EQ(config["corridor"], "true");         // never restored
}

}  // namespace
