// What the collection tests read inside the matcher and its PostgreSQL store: the in-memory
// records, whether a search could take the matcher's lock now, and the store's connection and
// notification handler.
#ifndef PELLUCOR_TESTS_MATCHER_ACCESS_H_
#define PELLUCOR_TESTS_MATCHER_ACCESS_H_

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/postgresDbManager.h"

namespace Pellucor {

struct MatcherTestAccess {
  using Lock = std::shared_lock<decltype(CppMatcher::mutex)>;

  static std::vector<DbManager::Record> records(CppMatcher& matcher) {
    Lock lock(matcher.mutex);
    return matcher.collection;
  }
  // Without copying the collection, so that it may be asked often during a search load.
  static size_t size(CppMatcher& matcher) {
    Lock lock(matcher.mutex);
    return matcher.collection.size();
  }
  static bool holds(CppMatcher& matcher, const std::string& uuid) {
    Lock lock(matcher.mutex);
    for (const DbManager::Record& record : matcher.collection) {
      if (record.uuid == uuid) return true;
    }
    return false;
  }
  // False while some thread holds the lock exclusively (or waits for it first).
  static bool searchCouldStart(CppMatcher& matcher) {
    if (!matcher.mutex.try_lock_shared()) return false;
    matcher.mutex.unlock_shared();
    return true;
  }
  static PostgresDbManager& store(CppMatcher& matcher) {
    return dynamic_cast<PostgresDbManager&>(*matcher.dbManager);
  }
  // The server process behind the store's connection; 0 without one.
  static int backendPid(CppMatcher& matcher) {
    PostgresDbManager& store = MatcherTestAccess::store(matcher);
    std::lock_guard<std::mutex> lock(store.connectionMutex);
    return store.connection ? store.connection->backendpid() : 0;
  }
  // Call only from the thread that switches the store's connection and collection.
  static bool handlerExists(CppMatcher& matcher) {
    PostgresDbManager& store = MatcherTestAccess::store(matcher);
    std::lock_guard<std::mutex> lock(store.connectionMutex);
    return store.notificationThread != nullptr || store.notificationReceiver != nullptr;
  }
};

}  // namespace Pellucor

#endif  // PELLUCOR_TESTS_MATCHER_ACCESS_H_
