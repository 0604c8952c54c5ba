/*
 * Resolves each camera path and the HTTP port from an environment variable, using the built-in
 * default when the variable is unset or empty; the log and script directories get a trailing slash
 * if they lack one.
 */
#include "device_paths.h"

#include <cstdlib>

namespace platform {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace

std::string configDir() { return fromEnv("PELLUCOR_CONFIG_DIR", "/mnt/data/pellucor_config"); }
std::string logDir() { return withSlash(fromEnv("PELLUCOR_LOG_DIR", "/var/pellucor_logs/")); }
std::string thermalFifo() { return fromEnv("PELLUCOR_THERMAL_FIFO", "/tmp/thermal.B6Y.fifo"); }
std::string scriptDir() { return withSlash(fromEnv("PELLUCOR_SCRIPT_DIR", "/usr/local/bin/")); }
std::string videoDevice() { return fromEnv("PELLUCOR_VIDEO_DEVICE", "/dev/iav"); }

int httpPort() {
  const std::string text = fromEnv("PELLUCOR_HTTP_PORT", "8090");
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  // Any text that is not wholly a number in 1..65535 falls back to 8090: "80x" stops at x, and "0"
  // is out of range.
  if (end == text.c_str() || *end != '\0' || port < 1 || port > 65535) return 8090;
  return static_cast<int>(port);
}

}  // namespace platform
