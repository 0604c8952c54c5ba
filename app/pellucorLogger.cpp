#include "pellucorLogger.h"

#include <spdlog/sinks/rotating_file_sink.h>

#include "device_paths.h"

namespace {

constexpr std::size_t kLargestLogFile = 5242880;  // 5 MiB
constexpr std::size_t kRotatedLogFiles = 3;

}  // namespace

std::shared_ptr<spdlog::logger> openWebsocketLog() {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      platform::logDir() + "pellucor_websocket_ASIO.log", kLargestLogFile, kRotatedLogFiles, false);
  auto logger = std::make_shared<spdlog::logger>("pellucor_websocket_ASIO", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}
