// A running configuration server on a free loopback port with its own settings, log and
// script directories, and a curl front end for talking to it as an outside client would.
#ifndef PELLUCOR_TESTS_APP_HTTP_SERVER_FIXTURE_H_
#define PELLUCOR_TESTS_APP_HTTP_SERVER_FIXTURE_H_

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "configServer.h"
#include "dataStore.h"
#include "dbManager.h"
#include "emulator.h"
#include "raw_http.h"
#include "test_dir.h"

struct CurlReply {
  int exitCode = -1;  // curl's own: 0 on a completed transfer, 7 when nothing listens
  int status = 0;
  std::string contentType;
  std::string body;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "logs");
    std::filesystem::create_directories(root / "scripts");
    setenv("PELLUCOR_CONFIG_DIR", (root / "config").c_str(), 1);
    setenv("PELLUCOR_LOG_DIR", (root / "logs").c_str(), 1);
    setenv("PELLUCOR_SCRIPT_DIR", (root / "scripts").c_str(), 1);
    // Stands in for the camera script: records its arguments, one call a line.
    const auto script = root / "scripts" / "set_iq.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (root / "set_iq.calls").string() << "'\n";
    chmod(script.c_str(), 0755);
  }

  void TearDown() override {
    server.reset();
    for (const char* name :
         {"PELLUCOR_CONFIG_DIR", "PELLUCOR_LOG_DIR", "PELLUCOR_SCRIPT_DIR", "PELLUCOR_HTTP_PORT"}) {
      unsetenv(name);
    }
  }

  // Writes the defaults as the controller does at start, then lets `edit` change the store
  // before the server opens it.
  void seedStore(const std::function<void(DbManager&)>& edit = {}) {
    auto quiet = std::make_shared<spdlog::logger>("seed", std::make_shared<spdlog::sinks::null_sink_mt>());
    DbManager db(quiet);
    db.initializeDefaults();
    if (edit) edit(db);
  }

  // Starts the server (made by `make`, by default the plain one) and waits until it
  // accepts; picks another port if one was taken.
  void startServer(const std::function<std::unique_ptr<HttpServer>(DataStore&)>& make = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = rawhttp::freePort();
      setenv("PELLUCOR_HTTP_PORT", std::to_string(port).c_str(), 1);
      server = make ? make(dataStore) : std::make_unique<HttpServer>(dataStore);
      if (waitUntilAccepting()) return;
      server.reset();
    }
    FAIL() << "the server never came up";
  }

  bool waitUntilAccepting() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = rawhttp::connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
  }

  // Runs curl with `args` (already quoted for the shell) and collects the reply.
  CurlReply curl(const std::string& args) {
    const std::string bodyFile = (root / ("body_" + std::to_string(++curlCalls))).string();
    const std::string command = "curl -s --max-time " +
                                std::to_string(20 * pellucor_test::emulationSlowdown()) + " -o '" + bodyFile +
                                "' -w '%{http_code}\\n%{content_type}' " + args;
    CurlReply reply;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return reply;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    reply.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(out);
    lines >> reply.status;
    lines >> std::ws;
    std::getline(lines, reply.contentType);
    reply.body = readFile(bodyFile);
    return reply;
  }

  CurlReply get(const std::string& path) { return curl(url(path)); }

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::string serverLog() const { return readFile(root / "logs" / "pellucor_config_server.log"); }

  TestDir tempDir{"pellucor_http"};
  std::filesystem::path root = tempDir.path();
  int port = 0;
  int curlCalls = 0;
  DataStore dataStore;
  std::unique_ptr<HttpServer> server;
};

#endif  // PELLUCOR_TESTS_APP_HTTP_SERVER_FIXTURE_H_
