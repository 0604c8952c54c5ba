// pellucor_store_setting refuses, with a message and a failing exit, every value the HTTP API
// refuses (what the next start would refuse or misread), and then writes nothing of its
// command line; it stores what the API stores.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbManager.h"
#include "emulator.h"
#include "sanitizer_report.h"
#include "settings_fixture.h"

namespace {

// Outcome of one tool run: exitCode stays -1 when popen fails or the shell did not exit normally;
// output holds stdout and stderr mixed in arrival order.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// `args` is pasted unquoted, so the shell splits it into words and a quoted piece such as ' 30'
// reaches the tool as one argument with its leading space; stderr is folded into stdout so refusal
// messages land in output.
ToolRun runTool(const std::string& args) {
  const std::string command = pellucor_test::emulatorShellPrefix() + "'" + PELLUCOR_BINARY_DIR +
                              "/app/pellucor_store_setting' " + args + " 2>&1";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  // pclose gives the shell's wait status; a tool killed by a signal therefore reads as -1, which
  // still counts as a failing exit for the refusal checks.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string report = sanitizerReport(run.output);
  // A sanitizer report fails the test but lets the loop go on, so every case is still tried.
  if (!report.empty()) ADD_FAILURE() << "pellucor_store_setting " << args << " reported a fault:\n" << report;
  return run;
}

using StoreSettingToolTest = SettingsDirTest;

// All cases write to the same store directory in order; only the two accepted lines may leave
// values, so the config read after the loop checks the union of what they stored.
TEST_F(StoreSettingToolTest, RefusesWhatTheApiRefusesAndStoresTheRest) {
  struct Case {
    std::string args;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"temperature_unit X", "Error: temperature_unit must be either C or F"},
      {"stream_number 3 temperature_unit c", "Error: temperature_unit must be either C or F"},
      {"frame_count 0", "Error: frame_count must be a whole number of at least 1"},
      {"frame_count 3e2", "Error: frame_count must be a whole number of at least 1"},
      {"offset_temperature abc", "Error: offset_temperature must be a decimal number from -1000 to 1000"},
      {"offset_temperature 0x10", "Error: offset_temperature must be a decimal number from -1000 to 1000"},
      {"offset_temperature inf", "Error: offset_temperature must be a decimal number from -1000 to 1000"},
      {"offset_temperature 1e6", "Error: offset_temperature must be a decimal number from -1000 to 1000"},
      {"display_text_color 9", "Error: Display text color must be between 1 and 8, inclusive"},
      {"corridor yes", "Error: corridor must be either true or false"},
      {"face_detection_mode fast", "Error: face_detection_mode must be either versatile or robust"},
      {"websocket_port 70000", "Error: websocket_port must be a whole number from 1 to 65535"},
      {"display_text_color 3abc offset_temperature -15 smallest_face_height ' 30'", ""},
      {"temperature_unit C corridor true frame_count 12", ""},
  };
  // Refused cases are checked only for a nonzero exit and the message substring; what they left
  // behind is checked once, after the loop.
  for (const Case& c : cases) {
    const ToolRun run = runTool(c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.exitCode, 0) << c.args << ": " << run.output;
    } else {
      EXPECT_NE(run.exitCode, 0) << c.args;
      EXPECT_NE(run.output.find(c.refusal), std::string::npos) << c.args << ": " << run.output;
    }
  }

  // Opened only after every tool run has exited, from the directory the fixture put in
  // PELLUCOR_CONFIG_DIR.
  DbManager db(logger);
  DbManager::Config config;
  ASSERT_NO_THROW(db.getConfig(config)) << log();
  EXPECT_EQ(config.temperatureUnit, DbManager::CELSIUS);
  EXPECT_TRUE(config.corridor);
  EXPECT_EQ(config.frameCount, 12);
  // "3abc" was accepted and is stored as 3, and " 30" as 30.
  EXPECT_EQ(config.displayTextColor, 3);
  EXPECT_EQ(config.offsetTemperature, -15.0f);
  EXPECT_EQ(config.smallestFaceHeight, 30);
  // The refused command line wrote nothing, not even its accepted first pair.
  EXPECT_EQ(config.streamNumber, 6);
}

// Covers both an unknown key and a key given without a value; either refusal must list the known
// keys.
TEST_F(StoreSettingToolTest, ErrorsNameTheStoreAndTheKeys) {
  // Every key, so that a typing error can be put right from the message alone.
  for (const std::string& args : {std::string("temprature_unit C"), std::string("temperature_unit")}) {
    const ToolRun run = runTool(args);
    EXPECT_NE(run.exitCode, 0) << args;
    for (const char* key : {"temperature_unit", "websocket_port", "display_text_color", "corridor"}) {
      EXPECT_NE(run.output.find(key), std::string::npos) << args << ": " << run.output;
    }
  }
  // The misspelt key itself must be named as unknown.
  EXPECT_NE(runTool("temprature_unit C").output.find("unknown setting temprature_unit"), std::string::npos);

  // A store that another process holds, as a running program does.
  DbManager holder(logger);
  // `holder` keeps the store open in this process for the rest of the test, so the tool's own open
  // has to fail and name the store's directory.
  const ToolRun held = runTool("temperature_unit C");
  EXPECT_NE(held.exitCode, 0);
  EXPECT_NE(held.output.find("Unable to open or create database"), std::string::npos) << held.output;
  EXPECT_NE(held.output.find(storeDir.string()), std::string::npos) << held.output;
}

}  // namespace
