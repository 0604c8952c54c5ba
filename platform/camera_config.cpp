/*
 * Parses the key=value lines of camera.conf into a CameraConfig that starts from its defaults;
 * lines without '=' are skipped and unknown keys are ignored.
 */
#include "camera_config.h"

#include <cstdlib>
#include <fstream>

namespace platform {

CameraConfig readCameraConfig(const std::string& dir) {
  CameraConfig config;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  std::ifstream in(path + "camera.conf");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // strtol gives 0 for an unparsable value, so a bad xoff reads as 0; a repeated key keeps its
    // last value.
    const long value = std::strtol(line.c_str() + eq + 1, nullptr, 10);
    if (key == "xoff") config.xoff = static_cast<int>(value);
    if (key == "yoff") config.yoff = static_cast<int>(value);
    if (key == "corridor_mode") config.corridor = (value == 1);
  }
  return config;
}

}  // namespace platform
