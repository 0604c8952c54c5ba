// Reports a connection's notices, among them a receiver's refusals, in the PostgreSQL store's
// log instead of on the standard error stream. Registered with one connection and released
// before it.
#ifndef PELLUCOR_MATCHER_POSTGRESNOTICELOG_H_
#define PELLUCOR_MATCHER_POSTGRESNOTICELOG_H_

#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <pqxx/connection>
#include <pqxx/errorhandler>

namespace Pellucor {

class NoticeLog : public pqxx::errorhandler {
 public:
  NoticeLog(pqxx::connection& connection, const std::shared_ptr<spdlog::logger>& logger)
      : pqxx::errorhandler(connection), logger(logger) {}

  bool operator()(const char message[]) noexcept override {
    try {
      std::string text(message);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      logger->warn(text);
    } catch (...) {
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_POSTGRESNOTICELOG_H_
