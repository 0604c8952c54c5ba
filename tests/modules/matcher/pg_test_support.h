// PostgreSQL test helpers: the server's connection text from the environment, fresh database
// names, raw SQL beside the store, and polling for a condition.
#ifndef PELLUCOR_TESTS_PG_TEST_SUPPORT_H_
#define PELLUCOR_TESTS_PG_TEST_SUPPORT_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

namespace pg_test {

// "host=... port=... user=..." without a dbname, or empty when no server was started.
inline std::string serverText() {
  const char* text = std::getenv("PELLUCOR_TEST_PG");
  return text == nullptr ? std::string() : std::string(text);
}

// Skips when run by hand without a server; fails when the test services were started (as the
// test command and CI do) but gave no server, so that these tests never skip there.
#define PELLUCOR_REQUIRE_POSTGRES()                                                      \
  do {                                                                                   \
    if (pg_test::serverText().empty()) {                                                 \
      if (std::getenv("PELLUCOR_TEST_PG_DIR") != nullptr) {                              \
        FAIL() << "the test services ran but started no PostgreSQL server";              \
      }                                                                                  \
      GTEST_SKIP() << "PELLUCOR_TEST_PG is not set: no PostgreSQL server for this test " \
                      "(scripts/test_services.sh starts one)";                           \
    }                                                                                    \
  } while (0)

inline std::string uniqueName(const std::string& tag) {
  static std::mt19937_64 random(std::random_device{}());
  const char digits[] = "0123456789abcdef";
  std::string name = "pellucor_" + tag + "_";
  for (int i = 0; i < 12; ++i) name += digits[random() % 16];
  return name;
}

inline std::string databaseText(const std::string& database) { return serverText() + " dbname=" + database; }

inline pqxx::result exec(const std::string& database, const std::string& sql) {
  pqxx::connection connection(databaseText(database));
  pqxx::work work(connection);
  pqxx::result result = work.exec(sql);
  work.commit();
  return result;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace pg_test

#endif  // PELLUCOR_TESTS_PG_TEST_SUPPORT_H_
