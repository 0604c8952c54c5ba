// A settings directory of its own for each test, and a logger whose lines can be read back.
#ifndef PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_
#define PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Runs `work` in a child process and kills it with SIGKILL once `work` has called `done`
// with its verdict; `done` never returns, so whatever `work` holds stays open, the store's
// lock and log included. True when the verdict was true and the signal ended the child.
inline bool runInKilledChild(const std::function<void(const std::function<void(bool)>& done)>& work) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(ready[0]);
    work([&](bool ok) {
      const char verdict = ok ? 'y' : 'n';
      if (write(ready[1], &verdict, 1) != 1) _exit(2);
      for (;;) pause();
    });
    _exit(3);  // `work` returned without a verdict
  }
  close(ready[1]);
  char verdict = 0;
  const bool reported = read(ready[0], &verdict, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  const bool killed =
      waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return reported && verdict == 'y' && killed;
}

#endif  // PELLUCOR_TESTS_APP_SETTINGS_FIXTURE_H_
