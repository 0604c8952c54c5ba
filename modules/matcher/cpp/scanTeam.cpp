#include "matcher/cpp/scanTeam.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace Pellucor {

struct ScanTeam::Job {
  Job(size_t parts, const std::function<void(size_t)>& part) : parts(parts), part(part) {}

  // Claims the next part and runs it; false when none is left to claim. `part` is read only
  // for a claimed part, and the caller waits for every claimed part, so it is alive then.
  bool runOne() {
    const size_t index = next.fetch_add(1);
    if (index >= parts) return false;
    part(index);
    if (done.fetch_add(1) + 1 == parts) {
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_all();
    }
    return true;
  }

  const size_t parts;
  const std::function<void(size_t)>& part;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

struct ScanTeam::State {
  std::mutex mutex;
  std::condition_variable work;
  // Jobs with parts left to claim, oldest first. Shared, so that a worker still holding a job
  // whose caller has returned finds it exhausted rather than freed.
  std::deque<std::shared_ptr<Job>> jobs;
};

ScanTeam& ScanTeam::shared(size_t helpers) {
  // Never destroyed: its workers sleep until the process ends.
  static ScanTeam* team = new ScanTeam(helpers);
  return *team;
}

ScanTeam::ScanTeam(size_t helpers) : state(new State) {
  for (size_t i = 0; i < helpers; ++i) std::thread(&ScanTeam::work, this).detach();
}

void ScanTeam::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->work.wait(lock, [this] { return !state->jobs.empty(); });
      job = state->jobs.front();
    }
    while (job->runOne()) {
    }
    // Exhausted: no worker needs to be sent to it again.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->jobs.empty() && state->jobs.front() == job) state->jobs.pop_front();
  }
}

void ScanTeam::run(size_t parts, const std::function<void(size_t)>& part) {
  if (parts == 0) return;
  auto job = std::make_shared<Job>(parts, part);
  if (parts > 1) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->jobs.push_back(job);
    state->work.notify_all();
  }
  while (job->runOne()) {
  }
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&job] { return job->done.load() == job->parts; });
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  for (auto queued = state->jobs.begin(); queued != state->jobs.end(); ++queued) {
    if (*queued == job) {
      state->jobs.erase(queued);
      break;
    }
  }
}

}  // namespace Pellucor
