// Points where the matcher and the PostgreSQL store hand their collection to each other. A test
// may set a hook that runs whenever a thread reaches one of them, and pause the thread there to
// replay a race on purpose. With no hook set, reaching a point costs one relaxed atomic load.
// The product holds only the points and that one pointer; setting a hook (testHook.cpp) is
// linked into test programs alone, through pellucor_matcher_test_hook.
#ifndef PELLUCOR_MATCHER_TESTHOOK_H_
#define PELLUCOR_MATCHER_TESTHOOK_H_

#include <atomic>
#include <functional>

namespace Pellucor {

class Matcher;

namespace testHook {

enum class Point {
  // The matcher's createLoadCollection: the store has returned, its records are not moved in.
  loadReturned,
  // The notification thread waits for the matcher to move in the collection it loaded.
  awaitingInstall,
  // A poll has collected at least one change of another store and not applied it yet.
  changesCollected,
  // A poll has applied what it collected (possibly nothing).
  pollDone,
  // createConnection holds its new connection and is about to end the previous one's handler.
  handlerEnding,
  // A reconnect reload listens on its fresh connection and is about to read the collection.
  reloadReading,
  // A reconnect reload has read the collection and not yet put it in force.
  reloadRead,
  // A reconnect reload has put its collection in force and applied the changes queued meanwhile.
  reloadDone,
  // The SQLite store has made a new collection's tables and not yet committed them (no matcher).
  sqliteTablesCreated,
};

// Runs on the thread that reached `point`; `matcher` is the matcher the store works for.
using Hook = std::function<void(Point point, const Matcher* matcher)>;

// An empty hook clears it. Setting waits for no running hook.
void set(Hook hook);

namespace detail {
using Runner = void (*)(Point point, const Matcher* matcher);
// Null until a test program sets its first hook.
inline std::atomic<Runner> runner{nullptr};
}  // namespace detail

inline void reach(Point point, const Matcher* matcher) {
  if (const detail::Runner run = detail::runner.load(std::memory_order_relaxed)) run(point, matcher);
}

}  // namespace testHook
}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_TESTHOOK_H_
