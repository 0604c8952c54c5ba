// A write refused for lack of space must not cost the writes acknowledged after it: they are
// there at the next start, after a clean close and after the writer was killed; while the
// volume stays full, every write reports failure.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dbManager.h"
#include "full_volume_file_system.h"
#include "settings_fixture.h"

namespace {

// What the test expects to find at the next start.
constexpr const char* kKeptText = "Kept";
constexpr int kKeptFrameCount = 33;

// The sequence the camera showed: a long text refused for lack of space, space freed, two
// more writes answered with success. `freeSpace` and `exhaustSpace` act on the volume.
void writeAcrossAFullVolume(DbManager& db, const std::function<void()>& exhaustSpace,
                            const std::function<void()>& freeSpace) {
  db.initializeDefaults();
  exhaustSpace();
  EXPECT_FALSE(db.updateValue("display_text", std::string(8192, 'x')));
  EXPECT_FALSE(db.updateValue("frame_count", "7")) << "a write on a full volume succeeded";
  freeSpace();
  EXPECT_TRUE(db.updateValue("frame_count", std::to_string(kKeptFrameCount)));
  EXPECT_TRUE(db.updateValue("display_text", kKeptText));
}

class FullVolumeTest : public SettingsDirTest {
 protected:
  void expectKeptAtNextStart() {
    DbManager db(logger);
    DbManager::Config config;
    ASSERT_NO_THROW(db.getConfig(config)) << log();
    EXPECT_EQ(config.frameCount, kKeptFrameCount);
    EXPECT_EQ(config.displayText, kKeptText);
    EXPECT_EQ(config.streamNumber, 6);
  }
};

class SimulatedVolumeTest : public FullVolumeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    DbManager::useFileSystem(nullptr);
    FullVolumeTest::TearDown();
  }
  FullVolumeFileSystem volume;
};

// Parameter: whether the writer is killed instead of closing its store.
TEST_P(SimulatedVolumeTest, WritesAcknowledgedAfterARefusedOneSurviveTheNextStart) {
  const bool killed = GetParam();
  DbManager::useFileSystem(&volume);
  const auto exhaust = [this] { volume.setFreeBytes(40); };  // part of one record fits
  const auto release = [this] { volume.freeAll(); };
  if (!killed) {
    DbManager db(logger);
    writeAcrossAFullVolume(db, exhaust, release);
  } else {
    EXPECT_TRUE(runInKilledChild([&](const std::function<void(bool)>& done) {
      DbManager db(logger);
      writeAcrossAFullVolume(db, exhaust, release);
      done(!::testing::Test::HasFailure());
    })) << "the writer's replies were not as expected";
  }
  DbManager::useFileSystem(nullptr);
  expectKeptAtNextStart();
}

INSTANTIATE_TEST_SUITE_P(Ending, SimulatedVolumeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Killed") : std::string("Closed");
                         });

// The same on a real 1 MiB volume, where the machine lets the test mount one.
class RealVolumeTest : public FullVolumeTest {
 protected:
  void SetUp() override {
    FullVolumeTest::SetUp();
    volumeDir = root / "volume";
    std::filesystem::create_directories(volumeDir);
    if (mount("tmpfs", volumeDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a 1 MiB volume here (" << std::strerror(errno)
                   << "); the simulated volume covers the store";
    }
    mounted = true;
    setenv("PELLUCOR_CONFIG_DIR", (volumeDir / "pellucor_config").c_str(), 1);
  }
  void TearDown() override {
    if (mounted) umount2(volumeDir.c_str(), MNT_DETACH);
    FullVolumeTest::TearDown();
  }

  // Fills the volume up to its last byte with one file.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2) {
      while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    ::close(fd);
  }
  std::filesystem::path filler() const { return volumeDir / "filler"; }

  std::filesystem::path volumeDir;
  bool mounted = false;
};

TEST_F(RealVolumeTest, WritesAcknowledgedAfterARefusedOneSurviveTheNextStart) {
  {
    DbManager db(logger);
    writeAcrossAFullVolume(
        db, [this] { fill(); }, [this] { std::filesystem::remove(filler()); });
  }
  expectKeptAtNextStart();
}

}  // namespace
