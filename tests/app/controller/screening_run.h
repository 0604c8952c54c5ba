// One run of the real screening program on the simulated camera, for the end-to-end tests:
// its own directory (settings, logs, camera scripts, thermal pipe, snapshots), free ports,
// the simulated thermal source, and a WebSocket client on the telemetry port.
#ifndef PELLUCOR_TESTS_APP_CONTROLLER_SCREENING_RUN_H_
#define PELLUCOR_TESTS_APP_CONTROLLER_SCREENING_RUN_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "child_process.h"
#include "scene.h"
#include "telemetry_client.h"
#include "test_dir.h"

// A labelled test picture placed so that its face has `faceHeight` pixels in the camera's
// upright 1920 x 1080 view and its centre at `faceCentre`, by default the middle of the
// thermal window. A turned camera keeps the placement's offset from the view's centre.
struct PlacedPicture {
  std::string file;  // in the labelled images
  double faceHeight = 420;
  cv::Point2d faceCentre{960, 540};
  double duration = 1000;
  double skinTemperature = 33.5;
  double eyeCornerTemperature = 36.6;
};

// A scene item (JSON) for the picture, with the face truth of its manifest entry.
nlohmann::json pictureItem(const PlacedPicture& picture);
nlohmann::json emptyItem(double duration);
nlohmann::json sceneOf(const std::vector<nlohmann::json>& items);

std::string labelledImagesDir();

class ScreeningRun {
 public:
  struct Options {
    nlohmann::json scene;
    std::map<std::string, std::string> settings;
    bool corridor = false;
    double thermalFps = 15;
    bool startThermal = true;
    std::vector<std::string> thermalArgs;
    // Scene time at the start of the run, so a run can begin inside a scene.
    double sceneStart = 0;
    double snapshotInterval = 0.5;
    // Whether start() waits for the telemetry client to connect.
    bool connect = true;
  };

  explicit ScreeningRun(Options options);
  ~ScreeningRun();

  // Starts the thermal source (unless asked not to) and the program, and connects the
  // client; false (with the program's output in `failure`) when it does not come up.
  bool start(std::string* failure);

  void startThermal(const std::vector<std::string>& extraArgs);
  void stopThermal();
  bool thermalRunning();

  TelemetryClient& client() { return *client_; }
  ChildProcess& program() { return *program_; }
  // Sends SIGTERM and waits; false on timeout. `status` is waitpid's.
  bool stop(std::chrono::milliseconds timeout, int& status);

  // Packets so far, parsed, with the scene time at which each arrived.
  struct Packet {
    nlohmann::json body;
    double sceneTime;
  };
  std::vector<Packet> packets();
  // The timeout grows with the build's slowdown, as do ChildProcess::wait's.
  bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout);

  // The scene item shown at scene time `t`, and its faces on canvas 0.
  int itemAt(double t) const;
  std::vector<platform::FaceTruth> truthOnCanvas0(int item) const;
  // Canvas-0 box in the pixels of display canvas 0, 1 or 2.
  cv::Rect2d onCanvas(const cv::Rect2d& canvas0Box, int canvas) const;

  std::string applicationLog() const;
  std::string programOutput() const;
  std::string programErrors() const;
  std::string snapshotPath(int stream) const;
  int httpPort() const { return httpPort_; }
  int websocketPort() const { return websocketPort_; }
  const std::string& dir() const { return dir_; }

 private:
  Options options_;
  TestDir tempDir_{"pellucor_screening"};
  const std::string dir_ = tempDir_.path();
  std::string scenePath_;
  int httpPort_ = 0;
  int websocketPort_ = 0;
  double epoch_ = 0;
  platform::Scene scene_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> thermal_;
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<TelemetryClient> client_;
  int thermalRuns_ = 0;
  std::vector<double> arrivals_;
};

// Runs the settings writer on a fresh store in `configDir`; false when it fails.
bool storeSettings(const std::string& configDir, const std::map<std::string, std::string>& settings);

int freePort();

#endif  // PELLUCOR_TESTS_APP_CONTROLLER_SCREENING_RUN_H_
