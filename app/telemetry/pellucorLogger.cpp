#include "pellucorLogger.h"

#include <mutex>

#include "device_paths.h"
#include "logging.h"

namespace {

// The endpoint's access and error objects write the same file. Each sink counts only what
// it wrote itself and rotates on that count, so two sinks on one file let it grow past the
// cap; they share one while both live.
spdlog::sink_ptr sharedSink(const std::string& path) {
  static std::mutex mutex;
  static std::weak_ptr<spdlog::sinks::sink> open;
  static std::string openPath;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto sink = open.lock(); sink && openPath == path) return sink;
  spdlog::sink_ptr sink = openRotatingLogFile(path);
  open = sink;
  openPath = path;
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> openWebsocketLog() {
  return makeInfoLogger("pellucor_websocket_ASIO",
                        sharedSink(platform::logDir() + "pellucor_websocket_ASIO.log"));
}
