// A WebSocket client for the tests: connects to the screening program's telemetry port and
// collects every text frame it receives, in order.
#ifndef PELLUCOR_TESTS_APP_CONTROLLER_TELEMETRY_CLIENT_H_
#define PELLUCOR_TESTS_APP_CONTROLLER_TELEMETRY_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TelemetryClient {
 public:
  TelemetryClient();
  ~TelemetryClient();

  // Each timeout is a limit at native speed; under emulation it scales (tests/support/emulator.h).
  // Keeps trying until connected or `timeout` has passed; false on timeout.
  bool connect(unsigned short port, std::chrono::milliseconds timeout);
  bool connected() const;
  // True when the server closed the connection.
  bool closedByServer() const;

  // Waits until at least `count` packets have arrived in total; false on timeout.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until `done` holds for the packets received so far; false on timeout.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout);
  std::vector<std::string> packets() const;
  // Unix time (seconds) at which each packet arrived, in the order of packets().
  std::vector<double> arrivals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

#endif  // PELLUCOR_TESTS_APP_CONTROLLER_TELEMETRY_CLIENT_H_
