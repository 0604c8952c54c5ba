// What every log of the screening program shares: its size-rotating files, the level they
// keep, the error that is logged and then thrown, and the JSON form of logged and served
// values.
#ifndef PELLUCOR_APP_LOGGING_H_
#define PELLUCOR_APP_LOGGING_H_

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <nlohmann/json_fwd.hpp>

// A sink on the file at `path` that rotates at 5 MiB and keeps three older files. Each sink
// counts only what it wrote itself, so loggers that write one file must share one sink.
spdlog::sink_ptr openRotatingLogFile(const std::string& path);

// A new, unregistered logger `name` over `sink`: level info, flushed at info and above.
std::shared_ptr<spdlog::logger> makeInfoLogger(const std::string& name, spdlog::sink_ptr sink);

// Logs `message` at error level and throws it as std::runtime_error: how start-up failures
// end the start.
[[noreturn]] void logAndThrow(const std::shared_ptr<spdlog::logger>& logger, const std::string& message);

// Members sorted by name, 4-space indent, no trailing newline. Texts arrive as clients sent
// them and are stored as they are, so invalid UTF-8 is replaced here rather than thrown.
std::string renderJson(const nlohmann::json& value);

#endif  // PELLUCOR_APP_LOGGING_H_
