// The camera's fixed paths and ports, each overridable from the environment so that tests
// and the demo run without root and without touching the machine's own directories.
#ifndef PELLUCOR_PLATFORM_DEVICE_PATHS_H_
#define PELLUCOR_PLATFORM_DEVICE_PATHS_H_

#include <string>

namespace platform {

// PELLUCOR_CONFIG_DIR, default "/mnt/data/pellucor_config".
std::string configDir();
// PELLUCOR_LOG_DIR, default "/var/pellucor_logs/"; always ends with '/'.
std::string logDir();
// PELLUCOR_THERMAL_FIFO, default "/tmp/thermal.B6Y.fifo".
std::string thermalFifo();
// PELLUCOR_SCRIPT_DIR, default "/usr/local/bin/"; always ends with '/'.
std::string scriptDir();
// PELLUCOR_VIDEO_DEVICE, default "/dev/iav".
std::string videoDevice();
// PELLUCOR_HTTP_PORT, default 8090.
int httpPort();

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_DEVICE_PATHS_H_
