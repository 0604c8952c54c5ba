#include "thread_team.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cpu_count.h"

namespace ncnn {

namespace {

// How long a worker keeps spinning after a job before it sleeps: longer than
// the gap between two layers of an extraction, short enough that an idle
// process gives its CPUs back at once in human terms.
constexpr auto kSpinTime = std::chrono::milliseconds(2);
// The caller and at most this many workers share a job's parts out among
// themselves: more threads than CPUs would only wait for each other.
int maxWorkers() {
  static const int n = availableCpus() - 1;
  return n;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

class Team {
 public:
  // False, with nothing run, when the team is already running a job or the
  // process may use only one CPU.
  bool tryRun(int parts, void (*run)(void*, int), void* context) {
    if (maxWorkers() < 1) return false;
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    const int threads = parts - 1 < maxWorkers() ? parts : maxWorkers() + 1;
    ensureWorkers(threads - 1);
    run_ = run;
    context_ = context;
    parts_ = parts;
    error_ = nullptr;
    pending_.store(threads - 1, std::memory_order_relaxed);
    generation_++;
    // Publishing the job and checking for sleepers are both sequentially
    // consistent, matching the workers' side: either a worker sees the new
    // job before it sleeps, or this thread sees the sleeper and wakes it.
    state_.store(generation_ << 16 | static_cast<uint64_t>(threads), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      wake_.notify_all();
    }
    std::exception_ptr error;
    try {
      for (int p = 0; p < parts; p += threads) run(context, p);
    } catch (...) {
      error = std::current_exception();
    }
    for (unsigned spins = 0; pending_.load(std::memory_order_acquire) != 0; spins++) {
      // A worker that lost its CPU is only waited for, not spun for.
      if (spins < 4096)
        cpuRelax();
      else
        std::this_thread::yield();
    }
    if (!error) error = error_;
    busy_.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  // Only the thread holding busy_ starts workers.
  void ensureWorkers(int count) {
    while (static_cast<int>(workers_.size()) < count) {
      const int index = static_cast<int>(workers_.size()) + 1;
      workers_.emplace_back(
          [this, index, seen = state_.load(std::memory_order_relaxed)] { work(index, seen); });
    }
  }

  void work(int index, uint64_t seen) {
    for (;;) {
      seen = waitForJob(seen);
      const int threads = static_cast<int>(seen & 0xffff);
      if (index >= threads) continue;
      try {
        for (int p = index; p < parts_; p += threads) run_(context_, p);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      pending_.fetch_sub(1, std::memory_order_release);
    }
  }

  uint64_t waitForJob(uint64_t seen) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spins = 0;; spins++) {
      const uint64_t s = state_.load(std::memory_order_acquire);
      if (s != seen) return s;
      cpuRelax();
      if ((spins & 255) == 255 && std::chrono::steady_clock::now() - start > kSpinTime) break;
    }
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    uint64_t s;
    while ((s = state_.load(std::memory_order_seq_cst)) == seen) wake_.wait(lock);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return s;
  }

  std::atomic<bool> busy_{false};
  // The job's generation (upper bits) and how many threads take part in it.
  std::atomic<uint64_t> state_{0};
  std::atomic<int> pending_{0};  // workers of the current job still running
  std::atomic<int> sleepers_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  // The job; written only while no worker of the previous job still runs,
  // and published to the workers by state_.
  uint64_t generation_ = 0;
  void (*run_)(void*, int) = nullptr;
  void* context_ = nullptr;
  int parts_ = 0;
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

Team& team() {
  // Never destroyed: workers may still be spinning or asleep at exit, and
  // the process ends them.
  static Team* t = new Team();
  return *t;
}

}  // namespace

namespace detail {

void runParts(int parts, void (*run)(void* context, int part), void* context) {
  if (parts > 1 && team().tryRun(parts, run, context)) return;
  for (int p = 0; p < parts; p++) run(context, p);
}

}  // namespace detail

}  // namespace ncnn
