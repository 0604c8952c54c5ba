#include "thread_team.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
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

// A job's parts are numbered below 2^16; a part index and a range end share
// a claim word with the job's generation.
constexpr int kMaxParts = 0xffff;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Claim word of one thread's home parts: generation (32 bits), next
// unclaimed part (16 bits), end of the range (16 bits).
inline uint64_t claimWord(uint32_t generation, int next, int end) {
  return static_cast<uint64_t>(generation) << 32 | static_cast<uint64_t>(next) << 16 |
         static_cast<uint64_t>(end);
}

// Each slot on its own cache line, so that one thread's traffic does not
// slow down another's spinning.
struct alignas(64) Slot {
  std::atomic<uint64_t> claim{0};  // the home parts of this thread
  std::atomic<uint32_t> wake{0};   // generation of the last job this worker was called to
  // A worker sleeps on its own condition, so that a call wakes only the
  // workers it needs: waking every sleeper would make each job pay for the
  // system calls of workers that a smaller job leaves idle.
  std::atomic<bool> sleeping{false};
  std::mutex sleep_mutex;
  std::condition_variable wake_up;
};

// The parts of a job are split into one contiguous home range per thread.
// Every thread works through its own range first, then takes unclaimed
// parts from the others' ranges. So when all threads run, each runs exactly
// its home range (the same parts every time); a worker that does not get a
// CPU in time (the machine is busy with other work) delays nothing, because
// the others finish its parts, and a late worker finds nothing left to
// claim. The caller waits only for parts that have begun.
class Team {
 public:
  // False, with nothing run, when the team is already running a job or the
  // process may use only one CPU.
  bool tryRun(int parts, int threads, void (*run)(void*, int), void* context) {
    if (max_threads_ < 2 || parts > kMaxParts) return false;
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    if (threads > max_threads_) threads = max_threads_;
    if (threads > parts) threads = parts;
    threads = ensureWorkers(threads - 1) + 1;
    if (threads < 2) {
      busy_.store(false, std::memory_order_release);
      return false;
    }
    const uint32_t generation = ++generation_;
    run_ = run;
    context_ = context;
    threads_ = threads;
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    for (int t = 0; t < threads; t++)
      slots_[static_cast<size_t>(t)].claim.store(
          claimWord(generation, homeBegin(parts, threads, t), homeBegin(parts, threads, t + 1)),
          std::memory_order_release);
    // Calling the workers and checking for sleepers are both sequentially
    // consistent, matching the workers' side: either a worker sees the call
    // before it sleeps, or this thread sees the sleeper and wakes it.
    for (int t = 1; t < threads; t++)
      slots_[static_cast<size_t>(t)].wake.store(generation, std::memory_order_seq_cst);
    for (int t = 1; t < threads; t++) {
      Slot& slot = slots_[static_cast<size_t>(t)];
      if (slot.sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(slot.sleep_mutex);
        slot.wake_up.notify_one();
      }
    }
    work(0, generation, threads);
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != parts; spins++) {
      // A part running on a worker that lost its CPU is waited for, not spun for.
      if (spins < 4096)
        cpuRelax();
      else
        std::this_thread::yield();
    }
    const std::exception_ptr error = error_;
    busy_.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  static int homeBegin(int parts, int threads, int t) {
    return static_cast<int>(static_cast<long long>(parts) * t / threads);
  }

  // Only the thread holding busy_ starts workers. Returns how many of the
  // `count` wanted there are: when the system refuses a thread, the team
  // stays as large as it is.
  int ensureWorkers(int count) {
    while (static_cast<int>(workers_.size()) < count) {
      const int index = static_cast<int>(workers_.size()) + 1;
      const uint32_t seen = slots_[static_cast<size_t>(index)].wake.load(std::memory_order_relaxed);
      try {
        workers_.emplace_back([this, index, seen] { workerLoop(index, seen); });
      } catch (const std::exception&) {
        return static_cast<int>(workers_.size());
      }
    }
    return count;
  }

  void workerLoop(int index, uint32_t seen) {
    for (;;) {
      seen = waitForCall(index, seen);
      // The job may be over already; then every claim below fails.
      work(index, seen, threads_.load(std::memory_order_relaxed));
    }
  }

  // Runs the home parts of thread `self`, then whatever other threads have
  // not claimed yet, of job `generation` among `threads` threads.
  void work(int self, uint32_t generation, int threads) {
    if (threads < 1 || threads > max_threads_) return;
    for (int k = 0; k < threads; k++) {
      Slot& slot = slots_[static_cast<size_t>((self + k) % threads)];
      int part;
      while ((part = claim(slot, generation)) >= 0) {
        try {
          run_(context_, part);
        } catch (...) {
          std::lock_guard<std::mutex> lock(error_mutex_);
          if (!error_) error_ = std::current_exception();
        }
        done_.fetch_add(1, std::memory_order_release);
      }
    }
  }

  // The next unclaimed part of the slot's range in job `generation`, or -1.
  // A successful claim keeps the job from finishing until the part is done,
  // so its run_ and context_ stay valid while it runs.
  static int claim(Slot& slot, uint32_t generation) {
    uint64_t word = slot.claim.load(std::memory_order_acquire);
    for (;;) {
      const int next = static_cast<int>(word >> 16 & 0xffff), end = static_cast<int>(word & 0xffff);
      if (static_cast<uint32_t>(word >> 32) != generation || next >= end) return -1;
      if (slot.claim.compare_exchange_weak(word, claimWord(generation, next + 1, end),
                                           std::memory_order_acq_rel, std::memory_order_acquire))
        return next;
    }
  }

  uint32_t waitForCall(int index, uint32_t seen) {
    std::atomic<uint32_t>& wake = slots_[static_cast<size_t>(index)].wake;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spins = 0;; spins++) {
      const uint32_t g = wake.load(std::memory_order_acquire);
      if (g != seen) return g;
      cpuRelax();
      if ((spins & 255) == 255 && std::chrono::steady_clock::now() - start > kSpinTime) break;
    }
    Slot& slot = slots_[static_cast<size_t>(index)];
    std::unique_lock<std::mutex> lock(slot.sleep_mutex);
    slot.sleeping.store(true, std::memory_order_seq_cst);
    uint32_t g;
    while ((g = wake.load(std::memory_order_seq_cst)) == seen) slot.wake_up.wait(lock);
    slot.sleeping.store(false, std::memory_order_relaxed);
    return g;
  }

  const int max_threads_ = availableCpus();
  std::unique_ptr<Slot[]> slots_{new Slot[static_cast<size_t>(max_threads_)]};
  std::atomic<bool> busy_{false};
  std::atomic<int> done_{0};  // parts of the current job that have finished
  // The job. Written only while no part of any job runs (a late worker of
  // an earlier job reads run_ and context_ only after a successful claim,
  // which the claim words' generation rules out), and published by them.
  uint32_t generation_ = 0;
  void (*run_)(void*, int) = nullptr;
  void* context_ = nullptr;
  std::atomic<int> threads_{0};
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

void runParts(int parts, int threads, void (*run)(void* context, int part), void* context) {
  if (parts > 1 && threads > 1 && team().tryRun(parts, threads, run, context)) return;
  for (int p = 0; p < parts; p++) run(context, p);
}

}  // namespace detail

}  // namespace ncnn
