// The simulated camera inside the test's own process: a simulated driver playing a scene in
// place of the device, the camera scripts and settings in a directory of its own, and a
// thermal source writing the pipe on a thread. A controller built while it lives runs on it.
#ifndef PELLUCOR_TESTS_SUPPORT_IN_PROCESS_CAMERA_H_
#define PELLUCOR_TESTS_SUPPORT_IN_PROCESS_CAMERA_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "device_calls.h"
#include "sim_driver.h"
#include "test_dir.h"

class InProcessCamera {
 public:
  // `sceneJson`: the scene file's text, its picture paths absolute. `settings` are stored
  // before any controller starts; the WebSocket port is `websocketPort`.
  InProcessCamera(const std::string& sceneJson, std::map<std::string, std::string> settings,
                  double thermalFps);
  ~InProcessCamera();

  // The defaults with `settings` over them (the WebSocket port kept), for the next
  // controller; none may be running.
  void storeSettings(std::map<std::string, std::string> settings);

  platform::SimDriver& driver() { return *driver_; }
  int websocketPort() const { return websocketPort_; }
  std::string applicationLog() const;

 private:
  // Declared first so that it goes last, once the thermal thread and the driver are gone.
  TestDir tempDir_{"pellucor_in_process"};
  const std::string dir_ = tempDir_.path();
  int websocketPort_ = 0;
  std::unique_ptr<platform::SimDriver> driver_;
  std::unique_ptr<platform::ScopedDevice> device_;
  std::atomic<bool> stopThermal_{false};
  std::thread thermal_;
};

#endif  // PELLUCOR_TESTS_SUPPORT_IN_PROCESS_CAMERA_H_
