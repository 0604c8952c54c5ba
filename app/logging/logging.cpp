/*
 * Builds the shared logging pieces: a size-rotating file sink, an info-level logger over it, an
 * error that is logged and then thrown, and a lenient JSON renderer.
 */
#include "logging.h"

#include <stdexcept>

#include <spdlog/sinks/rotating_file_sink.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t kLargestLogFile = 5242880;  // 5 MiB
constexpr std::size_t kRotatedLogFiles = 3;

}  // namespace

spdlog::sink_ptr openRotatingLogFile(const std::string& path) {
  // The final false means the existing files are not rotated when the sink opens.
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLargestLogFile, kRotatedLogFiles,
                                                                false);
}

std::shared_ptr<spdlog::logger> makeInfoLogger(const std::string& name, spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(spdlog::level::info);
  // Each kept message is flushed as it is written rather than left in a buffer.
  logger->flush_on(spdlog::level::info);
  return logger;
}

void logAndThrow(const std::shared_ptr<spdlog::logger>& logger, const std::string& message) {
  logger->error(message);
  throw std::runtime_error(message);
}

std::string renderJson(const nlohmann::json& value) {
  return value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}
