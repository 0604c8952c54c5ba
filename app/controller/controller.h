// The camera-independent half of the screening controller: the application logger, the
// settings as read once at start, the running statistics and label votes, the WebSocket
// telemetry server, the face-chip hand-over and the slot of the HTTP configuration server.
#ifndef PELLUCOR_APP_CONTROLLER_H_
#define PELLUCOR_APP_CONTROLLER_H_

#include <atomic>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "dataStore.h"
#include "dbManager.h"
#include "tempMetrics.h"

class GlassesAvg;
class HttpServer;
class MaskAvg;
class TelemetryServer;

class Controller {
 public:
  explicit Controller(const std::atomic<bool>& run);
  // Members go in reverse order of declaration: both servers stop and join their threads
  // before the DataStore they use goes away.
  virtual ~Controller();

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Screens frames until `run` is seen false at the top of an iteration.
  virtual void runEventLoop() = 0;

  // Runs a shell command and returns its whole standard output without any newline.
  // Throws std::runtime_error("popen() failed!") when the command cannot be started.
  std::string exec(const char* command);

  // Local time "%d-%m-%Y %H:%M:%S" followed by "." and three-digit milliseconds.
  std::string getTimestamp() const;

 protected:
  const std::atomic<bool>& run;
  std::shared_ptr<spdlog::logger> logger;
  DbManager::Config config;
  DataStore dataStore;
  std::unique_ptr<TempMetrics> tempMetrics;
  std::unique_ptr<MaskAvg> maskAvg;
  std::unique_ptr<GlassesAvg> glassesAvg;
  std::unique_ptr<TelemetryServer> telemetryServer;
  // Filled last by the camera controller's constructor; destroyed first.
  std::unique_ptr<HttpServer> httpServer;
};

#endif  // PELLUCOR_APP_CONTROLLER_H_
