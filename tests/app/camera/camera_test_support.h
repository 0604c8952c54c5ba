// Shared pieces of the camera tests: a temporary directory, camera scripts with chosen output,
// and a logger whose lines can be read back.
#ifndef PELLUCOR_TESTS_APP_CAMERA_CAMERA_TEST_SUPPORT_H_
#define PELLUCOR_TESTS_APP_CAMERA_CAMERA_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "test_dir.h"

// A script directory whose get_talign.sh and get_iq.sh print exactly the given texts, made
// the program's script directory while the object lives.
class FakeScripts {
 public:
  FakeScripts(const std::string& talign, const std::string& iq) {
    write("get_talign.sh", talign);
    write("get_iq.sh", iq);
    setenv("PELLUCOR_SCRIPT_DIR", dir_.path().c_str(), 1);
  }
  ~FakeScripts() { unsetenv("PELLUCOR_SCRIPT_DIR"); }
  const std::string& path() const { return dir_.path(); }

 private:
  void write(const std::string& name, const std::string& output) {
    const std::string data = dir_.file(name + ".out");
    std::ofstream(data, std::ios::binary) << output;
    std::ofstream(dir_.file(name)) << "#!/bin/sh\ncat '" << data << "'\n";
    chmod(dir_.file(name).c_str(), 0755);
  }
  TestDir dir_;
};

inline const std::string kStandardTalign =
    "stream.xoff=320\nstream.yoff=60\nstream.width=1280\nstream.height=960\n";

class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("camera_test", sink);
  }
  std::string text() const { return stream_.str(); }
  int count(const std::string& line) const {
    int n = 0;
    const std::string text = stream_.str();
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  std::shared_ptr<spdlog::logger> logger;

 private:
  std::ostringstream stream_;
};

#endif  // PELLUCOR_TESTS_APP_CAMERA_CAMERA_TEST_SUPPORT_H_
