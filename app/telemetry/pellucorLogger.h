// The logging policy of the telemetry server's WebSocket endpoint: the library's stock policy,
// with what the endpoint and its connections write sent to the WebSocket log file instead of
// the console. The asio transport is typed on the stock policy and still calls its own write,
// so the transport's lines stay on the console.
#ifndef PELLUCOR_APP_PELLUCOR_LOGGER_H_
#define PELLUCOR_APP_PELLUCOR_LOGGER_H_

#include <cstring>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <websocketpp/logger/basic.hpp>
#include <websocketpp/logger/levels.hpp>

// A new, unregistered logger "pellucor_websocket_ASIO" over the size-rotating sink on
// "pellucor_websocket_ASIO.log" in the log directory, one sink shared by every logger open on
// that file so that the rotation holds: level info, flushed at info and above. Throws
// spdlog's exception when the file cannot be opened.
std::shared_ptr<spdlog::logger> openWebsocketLog();

namespace websocketpp {
namespace log {

template <typename concurrency, typename names>
class pellucorLogger : public basic<concurrency, names> {
 public:
  pellucorLogger(level staticChannels, channel_type_hint::value hint)
      : basic<concurrency, names>(staticChannels, hint), logger(openWebsocketLog()), channelTypeHint(hint) {}

  // Hides the base's write: the base's is not virtual, so which one runs depends on the type
  // through which the library holds this object.
  void write(level channel, const std::string& msg) { write(channel, msg.c_str()); }

  // Closing the listening socket at shutdown ends the pending accept as aborted, which the
  // library reports as an error although nothing went wrong. The server calls this just
  // before it closes that socket; the one report that follows is left out (the library's
  // next line, at info level, says that accepting stopped).
  void expectAbortedAccept() {
    typename basic<concurrency, names>::scoped_lock_type lock(this->m_lock);
    acceptAbortExpected = true;
  }

  void write(level channel, const char* msg) {
    typename basic<concurrency, names>::scoped_lock_type lock(this->m_lock);
    if (!this->dynamic_test(channel)) return;
    if (acceptAbortExpected && channel == elevel::rerror &&
        std::strncmp(msg, kAbortedAccept, sizeof(kAbortedAccept) - 1) == 0) {
      acceptAbortExpected = false;
      return;
    }
    // The text goes out as it is, never as a format string, so braces in it survive.
    const spdlog::string_view_t text(msg);
    if (channelTypeHint == channel_type_hint::access) {
      logger->log(spdlog::level::info, text);
      return;
    }
    switch (channel) {
      case elevel::info:
        logger->log(spdlog::level::info, text);
        break;
      case elevel::warn:
        logger->log(spdlog::level::warn, text);
        break;
      case elevel::rerror:
        logger->log(spdlog::level::err, text);
        break;
      case elevel::fatal:
        // A frame that could not be written means a client that went away with packets
        // still queued for it: the client's doing, not the library's, so a warning.
        logger->log(std::strncmp(msg, kFailedFrameWrite, sizeof kFailedFrameWrite - 1) == 0
                        ? spdlog::level::warn
                        : spdlog::level::critical,
                    text);
        break;
      default:  // devel and library lines stay out of the file
        break;
    }
  }

 private:
  static constexpr char kFailedFrameWrite[] = "handle_write_frame";
  static constexpr char kAbortedAccept[] = "handle_accept error: ";

  std::shared_ptr<spdlog::logger> logger;
  channel_type_hint::value channelTypeHint;
  bool acceptAbortExpected = false;
};

}  // namespace log
}  // namespace websocketpp

#endif  // PELLUCOR_APP_PELLUCOR_LOGGER_H_
