// A settings directory of its own for each test, and a logger whose lines can be read back.
#ifndef PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_
#define PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "test_dir.h"

class SettingsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storeDir = root / "pellucor_config";
    setenv("PELLUCOR_CONFIG_DIR", storeDir.c_str(), 1);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logLines);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("settings_test", sink);
  }

  void TearDown() override { unsetenv("PELLUCOR_CONFIG_DIR"); }

  std::string log() const { return logLines.str(); }

  // How often `line` was logged at error level.
  int errorCount(const std::string& line) const {
    const std::string needle = "error " + line + "\n";
    int count = 0;
    const std::string text = logLines.str();
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  TestDir tempDir{"pellucor_settings"};
  std::filesystem::path root = tempDir.path();
  std::filesystem::path storeDir;
  std::ostringstream logLines;
  std::shared_ptr<spdlog::logger> logger;
};

#endif  // PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_
