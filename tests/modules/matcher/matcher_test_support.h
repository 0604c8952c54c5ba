// Small helpers shared by the matcher tests: templates, a logger that records its lines and
// temporary directories.
#ifndef PELLUCOR_TESTS_MATCHER_TEST_SUPPORT_H_
#define PELLUCOR_TESTS_MATCHER_TEST_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "matcher/cpp/cppmatcher.h"
#include "qz_sdk_types.h"
#include "test_dir.h"

namespace matcher_test {

inline Pellucor::Faceprint faceprint(std::vector<float> values, const std::string& model = "lite",
                                     bool packed = false) {
  Pellucor::Faceprint result;
  result.featureVector = std::move(values);
  result.sdkVersion = "0.8.4071";
  result.modelName = model;
  result.modelOptions.matchSpeedOpt = packed;
  return result;
}

// A unit-length two-value template whose first value is the given one.
inline Pellucor::Faceprint templateFor(float value) {
  return faceprint({value, std::sqrt(std::max(0.0f, 1.0f - value * value))});
}

// Enrolls templateFor(value) under `identity`; the UUID it was given.
inline std::string enroll(Pellucor::CppMatcher& matcher, float value, const std::string& identity) {
  std::string uuid;
  EXPECT_EQ(matcher.enrollIdentity(templateFor(value), identity, uuid), Pellucor::SUCCESS);
  return uuid;
}

// Every store refuses identities and UUIDs that hold a NUL byte, so that none can match or
// remove another text in a database that cuts texts there: the record of "ab" stays, found
// under its UUID. A refused enrolment into the new, empty collection does not fix its kind of
// template either. Returns that UUID.
inline std::string expectNulTextsRefused(Pellucor::CppMatcher& matcher) {
  const std::string withNul("ab\0cd", 5);
  std::string refused;
  EXPECT_EQ(matcher.enrollIdentity(faceprint({0.6f, 0.0f, 0.8f}), withNul, refused),
            Pellucor::ENROLLMENT_FAILED);
  const std::string uuid = enroll(matcher, 1.0f, "ab");
  EXPECT_EQ(matcher.enrollIdentity(templateFor(0.5f), withNul, refused), Pellucor::ENROLLMENT_FAILED);
  EXPECT_EQ(matcher.removeByIdentity(withNul), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(matcher.removeByIdentity(std::string("\0", 1)), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(matcher.removeByUUID(uuid + std::string("\0junk", 5)), Pellucor::OPERATION_FAILED);
  std::vector<Pellucor::Candidate> candidates;
  bool found = false;
  matcher.identifyTopCandidates(templateFor(1.0f), candidates, found, 10, -2.0f);
  EXPECT_EQ(candidates.size(), 1u);
  if (!candidates.empty()) {
    EXPECT_EQ(candidates[0].uuid, uuid);
    EXPECT_EQ(candidates[0].identity, "ab");
  }
  return uuid;
}

inline Pellucor::ConfigurationOptions postgresOptions() {
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::POSTGRESQL;
  return options;
}

// Packs 16-bit values two per float slot, value 2k in the low half of slot k.
inline std::vector<float> pack(const std::vector<std::int16_t>& values) {
  std::vector<float> slots(values.size() / 2);
  std::memcpy(slots.data(), values.data(), slots.size() * sizeof(float));
  return slots;
}

// Keeps every formatted line in memory.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(textMutex);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::lock_guard<std::mutex> lock(textMutex);
    lines.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::mutex textMutex;
  std::string lines;
};

// A logger whose lines the test can read.
class RecordingLogger {
 public:
  RecordingLogger()
      : sink(std::make_shared<MemorySink>()), logger(std::make_shared<spdlog::logger>("matcher_test", sink)) {
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
  }
  std::string text() { return sink->text(); }
  size_t count(const std::string& line) {
    const std::string all = text();
    size_t found = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
    return found;
  }

  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace matcher_test

#endif  // PELLUCOR_TESTS_MATCHER_TEST_SUPPORT_H_
