#include "matcher/testHook.h"

#include <mutex>
#include <utility>

namespace Pellucor {
namespace testHook {

namespace {

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

Hook& currentHook() {
  static Hook hook;
  return hook;
}

void runCurrentHook(Point point, const Matcher* matcher) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex());
    hook = currentHook();
  }
  // Called without the lock: a hook that pauses must not stop other threads reaching points.
  if (hook) hook(point, matcher);
}

}  // namespace

void set(Hook hook) {
  std::lock_guard<std::mutex> lock(hookMutex());
  detail::runner.store(hook ? &runCurrentHook : nullptr, std::memory_order_relaxed);
  currentHook() = std::move(hook);
}

}  // namespace testHook
}  // namespace Pellucor
