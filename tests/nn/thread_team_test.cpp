// The runtime's thread team: every part runs exactly once, on a stable set
// of threads, also when several callers or nested calls compete for the
// team, and a part's exception reaches the caller. A job wakes only the
// workers it calls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpu_count.h"
#include "thread_team.h"

namespace {

TEST(ThreadTeamTest, RangesCoverEveryItemOnceForAnySplit) {
  for (int threads : {1, 2, 3, 8, 40}) {
    for (long long count : {0LL, 1LL, 5LL, 7LL, 64LL, 1001LL}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items");
      std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
      ncnn::forEachRange(threads, count, [&](long long begin, long long end) {
        EXPECT_LT(begin, end);
        for (long long i = begin; i < end; i++) hits[static_cast<size_t>(i)]++;
      });
      for (long long i = 0; i < count; i++) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
    }
  }
}

TEST(ThreadTeamTest, ThePartsOfATwoThreadJobStayWithTheSameTwoThreads) {
  // Only the workers called to a job may take its parts, and a job on two
  // threads always calls the same worker.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> other_threads{0};
  std::thread::id worker;
  std::mutex mutex;
  for (int round = 0; round < 50; round++)
    ncnn::parallelFor(2, 64, [&](int) {
      if (std::this_thread::get_id() == caller) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (worker == std::thread::id()) worker = std::this_thread::get_id();
      if (std::this_thread::get_id() != worker) other_threads++;
    });
  EXPECT_EQ(other_threads.load(), 0);
}

TEST(ThreadTeamTest, ConcurrentAndNestedCallersEachGetAllTheirParts) {
  // Callers that find the team busy run their parts themselves; a part that
  // asks for the team again must not wait for itself.
  std::vector<std::thread> callers;
  std::atomic<long long> total{0};
  for (int c = 0; c < 4; c++)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; round++)
        ncnn::parallelFor(4, 8, [&](int) { ncnn::parallelFor(3, 5, [&](int) { total++; }); });
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4LL * 200 * 8 * 5);
}

TEST(ThreadTeamTest, AnExceptionInAnyPartReachesTheCaller) {
  for (int failing : {0, 3}) {
    EXPECT_THROW(ncnn::forEachPart(4,
                                   [&](int p) {
                                     if (p == failing) throw std::runtime_error("part failed");
                                   }),
                 std::runtime_error);
    // The team is usable again afterwards.
    std::atomic<int> parts{0};
    ncnn::forEachPart(4, [&](int) { parts++; });
    EXPECT_EQ(parts.load(), 4);
  }
}

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// How often the thread has gone to sleep of its own accord; -1 when the
// kernel does not say.
long voluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

TEST(ThreadTeamTest, AJobWakesOnlyTheWorkersItCalls) {
  const int cpus = ncnn::availableCpus();
  if (cpus < 4) GTEST_SKIP() << "needs at least 4 CPUs, the process may use " << cpus;
  // A job whose parts wait for each other runs on all its threads at once,
  // which tells their thread ids.
  auto threadsOf = [](int threads) {
    std::set<long> tids;
    std::mutex mutex;
    std::atomic<int> started{0};
    ncnn::forEachPart(threads, [&](int) {
      started++;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (started.load() < threads && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mutex);
      tids.insert(currentTid());
    });
    tids.erase(currentTid());
    return tids;
  };
  std::set<long> workers = threadsOf(cpus);
  for (long tid : threadsOf(2)) workers.erase(tid);
  if (workers.size() < 2) GTEST_SKIP() << "the workers did not all get a CPU at once";

  // Between the small jobs every worker falls asleep; the small jobs must
  // leave the idle ones asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::map<long, long> before;
  for (long tid : workers) before[tid] = voluntarySwitches(tid);
  if (before.begin()->second < 0) GTEST_SKIP() << "no context switch counts in /proc";
  std::atomic<int> parts{0};
  for (int round = 0; round < 20; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    ncnn::forEachPart(2, [&](int) { parts++; });
  }
  EXPECT_EQ(parts.load(), 40);
  for (long tid : workers)
    EXPECT_EQ(voluntarySwitches(tid), before[tid]) << "idle worker " << tid << " was woken";
}

}  // namespace
