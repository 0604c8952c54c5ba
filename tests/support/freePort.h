// A telemetry server on a port of its own, for tests and load runs that run side by side.
#ifndef PELLUCOR_TESTS_SUPPORT_FREE_PORT_H_
#define PELLUCOR_TESTS_SUPPORT_FREE_PORT_H_

#include <memory>

#include <spdlog/logger.h>

#include "telemetryServer.h"

// A port that was free a moment ago; startOnFreePort retries when it was taken meanwhile.
unsigned short freePort();
std::unique_ptr<TelemetryServer> startOnFreePort(const std::shared_ptr<spdlog::logger>& logger,
                                                 unsigned short& port);

#endif  // PELLUCOR_TESTS_SUPPORT_FREE_PORT_H_
