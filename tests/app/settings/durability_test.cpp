// Settings written by one handle must be there for the next start, also when the process
// that wrote them was killed without any chance to close the store.
#include "dbManager.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "settings_fixture.h"

namespace {

using DurabilityTest = SettingsDirTest;

TEST_F(DurabilityTest, NextHandleReadsWhatTheDestroyedOneWrote) {
  {
    // The inner scope destroys this handle, closing the store, before the next one opens the same
    // directory.
    DbManager db(logger);
    db.initializeDefaults();
    ASSERT_TRUE(db.updateValue("display_text", "Kept"));
    ASSERT_TRUE(db.updateValue("frame_count", "33"));
  }
  DbManager db(logger);
  // initializeDefaults must keep the non-default texts written by the previous handle.
  db.initializeDefaults();
  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.displayText, "Kept");
  EXPECT_EQ(config.frameCount, 33);
}

TEST_F(DurabilityTest, StoreOpensAndReadsAfterWriterIsKilled) {
  constexpr int kWrites = 500;
  // The child reports through `done` whether every write succeeded and is then killed; the parent
  // expects the last write, 499, and frame_count's untouched default of 20.
  const bool written = runInKilledChild([](const std::function<void(bool)>& done) {
    // A logger of its own writing to a null sink discards the child's messages.
    auto quiet = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::null_sink_mt>());
    DbManager db(quiet);
    db.initializeDefaults();
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      ok &= db.updateValue("smallest_face_height", std::to_string(i));
      ok &= db.updateValue("display_text", "write " + std::to_string(i));
    }
    done(ok);
  });
  ASSERT_TRUE(written);

  DbManager db(logger);
  db.initializeDefaults();
  DbManager::Config config;
  db.getConfig(config);
  EXPECT_EQ(config.smallestFaceHeight, kWrites - 1);
  EXPECT_EQ(config.displayText, "write " + std::to_string(kWrites - 1));
  EXPECT_EQ(config.frameCount, 20);
}

}  // namespace
