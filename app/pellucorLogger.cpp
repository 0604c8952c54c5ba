#include "pellucorLogger.h"

#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>

#include "device_paths.h"

namespace {

constexpr std::size_t kLargestLogFile = 5242880;  // 5 MiB
constexpr std::size_t kRotatedLogFiles = 3;

// The endpoint's access and error objects write the same file. Each sink counts only what
// it wrote itself and rotates on that count, so two sinks on one file let it grow past the
// cap; they share one while both live.
std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sharedSink(const std::string& path) {
  static std::mutex mutex;
  static std::weak_ptr<spdlog::sinks::rotating_file_sink_mt> open;
  static std::string openPath;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto sink = open.lock(); sink && openPath == path) return sink;
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLargestLogFile,
                                                                     kRotatedLogFiles, false);
  open = sink;
  openPath = path;
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> openWebsocketLog() {
  auto logger = std::make_shared<spdlog::logger>(
      "pellucor_websocket_ASIO", sharedSink(platform::logDir() + "pellucor_websocket_ASIO.log"));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}
