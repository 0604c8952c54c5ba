// The simulated camera scripts, run through the shell as the program runs them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "camera_config.h"
#include "test_dir.h"

namespace {

// The installer is taken from the source tree under PELLUCOR_SOURCE_DIR and run with sh, so it
// needs no execute bit.
const std::string kInstall = std::string(PELLUCOR_SOURCE_DIR) + "/platform/scripts/install_camera_scripts.sh";

// Collects the command's whole stdout through popen; stderr is not captured. When status is given
// it receives pclose's result, or -1 if popen failed, in which case the output is empty. Callers
// only compare status with zero.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  const int rc = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr) *status = rc;
  return out;
}

TEST(CameraScripts, InstallPrintAndRecord) {
  TestDir dir;
  int status = 0;
  // The installed talign output below still reports width 1280 and height 960, which the options
  // here do not set.
  run("sh " + kInstall + " " + dir.path() + " --xoff 300 --yoff 40", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run(dir.file("get_talign.sh")),
            "stream.xoff=300\nstream.yoff=40\nstream.width=1280\nstream.height=960\n");
  EXPECT_NE(run(dir.file("get_iq.sh")).find("corridor_mode=0\n"), std::string::npos);

  EXPECT_EQ(run(dir.file("set_iq.sh") + " corridor_mode 1", &status), "corridor_mode=1\n");
  EXPECT_EQ(status, 0);
  EXPECT_NE(run(dir.file("get_iq.sh")).find("corridor_mode=1\n"), std::string::npos);
  const platform::CameraConfig camera = platform::readCameraConfig(dir.path());
  EXPECT_TRUE(camera.corridor);
  EXPECT_EQ(camera.xoff, 300);
  EXPECT_EQ(camera.yoff, 40);

  run(dir.file("set_iq.sh") + " corridor_mode 0");
  EXPECT_FALSE(platform::readCameraConfig(dir.path()).corridor);
  // Installing again keeps what was stored unless told otherwise.
  run("sh " + kInstall + " " + dir.path() + " --corridor 1");
  // The second install names only --corridor, so the offset of 300 stored by the first install
  // survives.
  EXPECT_EQ(platform::readCameraConfig(dir.path()).xoff, 300);
  EXPECT_TRUE(platform::readCameraConfig(dir.path()).corridor);

  std::ifstream log(dir.file("camera_calls.log"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("set_iq.sh corridor_mode 1"), std::string::npos);
  EXPECT_NE(text.find("get_talign.sh"), std::string::npos);
}

TEST(CameraScripts, SetIqRefusesUnknownKeysAndValues) {
  TestDir dir;
  run("sh " + kInstall + " " + dir.path());
  int status = 0;
  // xoff is not an IQ key, so set_iq.sh must exit nonzero for it.
  run(dir.file("set_iq.sh") + " xoff 5 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  // The value carries a second shell command; a nonzero status and no "owned" file show that it is
  // refused and not run.
  run(dir.file("set_iq.sh") + " corridor_mode '1; touch " + dir.file("owned") + "' 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(std::ifstream(dir.file("owned")).good());
  // After both refusals the stored settings are still the defaults: xoff 320, corridor off.
  EXPECT_EQ(platform::readCameraConfig(dir.path()).xoff, 320);
  EXPECT_FALSE(platform::readCameraConfig(dir.path()).corridor);
}

TEST(CameraConfig, MissingFileKeepsDefaults) {
  // A directory that does not exist yields xoff 320, yoff 60 and corridor off instead of an error.
  const platform::CameraConfig camera = platform::readCameraConfig("/nonexistent/");
  EXPECT_EQ(camera.xoff, 320);
  EXPECT_EQ(camera.yoff, 60);
  EXPECT_FALSE(camera.corridor);
}

}  // namespace
