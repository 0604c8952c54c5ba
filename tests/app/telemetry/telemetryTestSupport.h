// What the telemetry server tests share: a log directory of their own, a logger whose lines
// they can read back, a server on a free port, and the independent client as a subprocess.
#ifndef PELLUCOR_TESTS_TELEMETRY_TEST_SUPPORT_H_
#define PELLUCOR_TESTS_TELEMETRY_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "freePort.h"
#include "telemetryServer.h"
#include "test_dir.h"

// Keeps every line as "<level>: <text>".
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines();
  int count(const std::string& part);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> kept;
};

struct CapturingLogger {
  CapturingLogger();
  std::shared_ptr<LineSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// Makes `dir` the log directory; returns its path with the trailing '/'.
std::string useLogDir(const TestDir& dir);
std::string readFile(const std::string& path);

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
int threadCount();

// The independent client (ws_client.py) on ws://127.0.0.1:port/, killed when destroyed.
class PythonClient {
 public:
  explicit PythonClient(unsigned short port);
  ~PythonClient();
  PythonClient(const PythonClient&) = delete;
  PythonClient& operator=(const PythonClient&) = delete;

  bool readLine(std::string& line, std::chrono::milliseconds timeout);
  // Exit status, or -1 when it has not ended within `timeout`.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid = -1;
  int output = -1;
  std::string buffered;
};

#endif  // PELLUCOR_TESTS_TELEMETRY_TEST_SUPPORT_H_
