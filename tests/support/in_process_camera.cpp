/*
 * Sets up a self-contained simulated camera in a temporary directory. The constructor creates its
 * folders, points the program's environment variables at them, installs the camera scripts, stores
 * settings, starts the simulated driver on the scene, and runs the thermal source on a thread.
 * Each step needs the one before it: the camera config is read from the installed scripts, and the
 * driver and the thermal frames share one scene and one clock. The destructor stops the thread
 * first and then releases the device and the driver.
 */
#include "in_process_camera.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "camera_config.h"
#include "dbManager.h"
#include "scene.h"
#include "thermal_source.h"

namespace fs = std::filesystem;

namespace {

// Returns 0 when bind or getsockname fails. The socket is closed before returning, so the port is
// only free at that moment.
int unusedPort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin6_port);
  ::close(fd);
  return port;
}

}  // namespace

InProcessCamera::InProcessCamera(const std::string& sceneJson, std::map<std::string, std::string> settings,
                                 double thermalFps) {
  fs::create_directories(dir_ + "/logs");
  fs::create_directories(dir_ + "/camera");
  ::setenv("PELLUCOR_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
  ::setenv("PELLUCOR_LOG_DIR", (dir_ + "/logs/").c_str(), 1);
  ::setenv("PELLUCOR_SCRIPT_DIR", (dir_ + "/camera/").c_str(), 1);
  ::setenv("PELLUCOR_THERMAL_FIFO", (dir_ + "/thermal.fifo").c_str(), 1);
  ::setenv("PELLUCOR_HTTP_PORT", std::to_string(unusedPort()).c_str(), 1);

  // The directory is single-quoted for sh, and the script's output is discarded.
  const std::string install = std::string(PELLUCOR_SOURCE_DIR) +
                              "/platform/scripts/install_camera_scripts.sh '" + dir_ + "/camera' > /dev/null";
  if (std::system(install.c_str()) != 0) throw std::runtime_error("cannot install the scripts");

  // Chosen before storeSettings, which writes this port into the stored settings.
  websocketPort_ = unusedPort();
  storeSettings(std::move(settings));

  // Read from the scripts installed just above, so it must follow the install.
  const platform::CameraConfig camera = platform::readCameraConfig(dir_ + "/camera/");
  // One clock serves both the driver and the thermal frames, so both follow the same scene time.
  const platform::SceneClock clock;
  auto scene = std::make_shared<platform::Scene>(platform::Scene::parse(sceneJson, dir_));
  driver_ = std::make_unique<platform::SimDriver>(camera);
  driver_->playScene(*scene, clock);
  device_ = std::make_unique<platform::ScopedDevice>(driver_.get());

  platform::ThermalSourceOptions options;
  options.fifo = dir_ + "/thermal.fifo";
  options.fps = thermalFps;
  const platform::ThermalFrameSource frames = platform::sceneThermalFrames(scene, clock, camera, 1);
  // The lambda copies options and frames. It reaches stopThermal_ through this, which is why the
  // destructor joins before anything else goes.
  thermal_ =
      std::thread([this, options, frames] { platform::runThermalSource(options, frames, stopThermal_); });
  // The pipe exists once the source has started; a reader opening it earlier would miss it.
  for (int i = 0; i < 200 && !fs::exists(options.fifo); ++i) ::usleep(10000);
}

InProcessCamera::~InProcessCamera() {
  // The flag is set and the thread joined before the device and the driver are released, in that
  // order, because the device was made from the driver's pointer.
  stopThermal_.store(true);
  thermal_.join();
  device_.reset();
  driver_.reset();
}

void InProcessCamera::storeSettings(std::map<std::string, std::string> settings) {
  // Overwrites any websocket_port the caller passes, so the port chosen at construction always
  // stays.
  settings["websocket_port"] = std::to_string(websocketPort_);
  const auto logger = std::make_shared<spdlog::logger>("in_process_settings",
                                                       std::make_shared<spdlog::sinks::null_sink_mt>());
  DbManager store(logger);
  // Each call starts again from the defaults before applying `settings`, so values from an earlier
  // call do not carry over.
  store.initializeDefaults();
  store.restoreDefaults();
  for (const auto& [key, value] : settings) store.updateValue(key, value);
}

std::string InProcessCamera::applicationLog() const {
  // A missing log file gives an empty string.
  std::ifstream in(dir_ + "/logs/pellucor_temp_reader.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
