/*
 * Builds the controller's shared parts in order: the logger first, made spdlog's default so later
 * logging goes to the rotating file; then the settings, read through a short-lived store handle;
 * then the statistics window sized by frame_count, the two label votes and the telemetry server on
 * the configured port. A stored frame_count below 1 is logged and ends construction with an
 * exception. exec and getTimestamp serve the concrete controllers.
 */
#include "controller.h"

#include <cstdio>
#include <stdexcept>

#include "configServer.h"
#include "device_paths.h"
#include "glassesAvg.h"
#include "logging.h"
#include "maskAvg.h"
#include "telemetryServer.h"
#include "timestamp.h"

namespace {

const char kApplicationVersion[] = "1.8";
// Both label votes look at the last ten labels.
const int kLabelVoteWindow = 10;

std::shared_ptr<spdlog::logger> makeApplicationLogger() {
  return makeInfoLogger(std::string("pellucor_temp_reader_v") + kApplicationVersion,
                        openRotatingLogFile(platform::logDir() + "pellucor_temp_reader.log"));
}

}  // namespace

Controller::Controller(const std::atomic<bool>& run) : run(run) {
  logger = makeApplicationLogger();
  spdlog::set_default_logger(logger);
  logger->info("Starting application");

  {
    // The store admits one open handle at a time; this one is closed before the HTTP
    // server opens its own.
    DbManager dbManager(logger);
    dbManager.initializeDefaults();
    dbManager.getConfig(config);
    std::string json;
    dbManager.getConfigJson(json);
    logger->info("Initializing application with following config params: " + json);
  }

  // The statistics need a window of at least one reading.
  if (config.frameCount < 1) {
    logAndThrow(logger,
                "frame_count must be at least 1, stored value is " + std::to_string(config.frameCount));
  }

  tempMetrics = std::make_unique<TempMetrics>(config.frameCount);
  maskAvg = std::make_unique<MaskAvg>(kLabelVoteWindow);
  glassesAvg = std::make_unique<GlassesAvg>(kLabelVoteWindow);
  // Only the low 16 bits of the stored port are used: 70000 becomes 4464.
  telemetryServer =
      std::make_unique<TelemetryServer>(logger, static_cast<unsigned short>(config.websocketPort & 0xFFFF));
}

Controller::~Controller() = default;

std::string Controller::exec(const char* command) {
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) logAndThrow(logger, "popen() failed!");
  std::string result;
  char buffer[128];
  // Reads in 128-byte pieces that may split lines; the pieces are joined before newlines are
  // dropped.
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    result += buffer;
  }
  pclose(pipe);
  std::string withoutNewlines;
  withoutNewlines.reserve(result.size());
  // Every newline goes, not just the last: "a\nb\n" becomes "ab".
  for (char c : result) {
    if (c != '\n') withoutNewlines.push_back(c);
  }
  return withoutNewlines;
}

std::string Controller::getTimestamp() const { return currentTimestamp(); }
