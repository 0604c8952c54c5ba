// The WebSocket endpoint configuration of the telemetry server: the library's plain asio
// configuration with the program's logging policy for the access and error channels.
#ifndef PELLUCOR_APP_PELLUCOR_CONFIG_H_
#define PELLUCOR_APP_PELLUCOR_CONFIG_H_

#include <websocketpp/config/asio_no_tls.hpp>

#include "pellucorLogger.h"

struct pellucor_config : public websocketpp::config::asio {
  typedef websocketpp::log::pellucorLogger<websocketpp::concurrency::basic, websocketpp::log::alevel>
      alog_type;
  typedef websocketpp::log::pellucorLogger<websocketpp::concurrency::basic, websocketpp::log::elevel>
      elog_type;
};

#endif  // PELLUCOR_APP_PELLUCOR_CONFIG_H_
