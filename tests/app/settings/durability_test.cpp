// Settings written by one handle must be there for the next start, also when the process
// that wrote them was killed without any chance to close the store.
#include "dbManager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "settings_fixture.h"

namespace {

using DurabilityTest = SettingsDirTest;

TEST_F(DurabilityTest, NextHandleReadsWhatTheDestroyedOneWrote) {
  {
    DbManager db(logger);
    db.initializeDefaults();
    ASSERT_TRUE(db.updateValue("display_text", "Kept"));
    ASSERT_TRUE(db.updateValue("frame_count", "33"));
  }
  DbManager db(logger);
  db.initializeDefaults();
  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.displayText, "Kept");
  EXPECT_EQ(config.frameCount, 33);
}

TEST_F(DurabilityTest, StoreOpensAndReadsAfterWriterIsKilled) {
  constexpr int kWrites = 500;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps its handle open while it is killed, so neither the lock nor the log
    // file is released in an orderly way.
    close(ready[0]);
    auto quiet = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::null_sink_mt>());
    DbManager db(quiet);
    db.initializeDefaults();
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      ok &= db.updateValue("smallest_face_height", std::to_string(i));
      ok &= db.updateValue("display_text", "write " + std::to_string(i));
    }
    const char verdict = ok ? 'y' : 'n';
    if (write(ready[1], &verdict, 1) != 1) _exit(2);
    for (;;) pause();
  }

  close(ready[1]);
  char verdict = 0;
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  close(ready[0]);
  EXPECT_EQ(verdict, 'y');
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  DbManager db(logger);
  db.initializeDefaults();
  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.smallestFaceHeight, kWrites - 1);
  EXPECT_EQ(config.displayText, "write " + std::to_string(kWrites - 1));
  EXPECT_EQ(config.frameCount, 20);
}

}  // namespace
