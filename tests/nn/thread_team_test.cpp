// The runtime's thread team: every part runs exactly once, on a stable
// thread, also when several callers or nested calls compete for the team,
// and a part's exception reaches the caller.

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "thread_team.h"

namespace {

TEST(ThreadTeamTest, RangesCoverEveryItemOnceForAnySplit) {
  for (int threads : {1, 2, 3, 8, 40}) {
    for (long long count : {0LL, 1LL, 5LL, 7LL, 64LL, 1001LL}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items");
      std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
      std::atomic<int> ranges{0};
      ncnn::forEachRange(threads, count, [&](long long begin, long long end) {
        EXPECT_LT(begin, end);
        ranges++;
        for (long long i = begin; i < end; i++) hits[static_cast<size_t>(i)]++;
      });
      for (long long i = 0; i < count; i++) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
      EXPECT_EQ(ranges.load(), static_cast<int>(std::min<long long>(threads, count)));
    }
  }
}

TEST(ThreadTeamTest, APartStaysOnItsThreadFromCallToCall) {
  constexpr int kParts = 4;
  std::vector<std::thread::id> seen(kParts);
  ncnn::forEachPart(kParts, [&](int p) { seen[static_cast<size_t>(p)] = std::this_thread::get_id(); });
  EXPECT_EQ(seen[0], std::this_thread::get_id());
  const std::vector<std::thread::id> before = seen;
  for (int round = 0; round < 20; round++) {
    ncnn::forEachPart(kParts, [&](int p) { seen[static_cast<size_t>(p)] = std::this_thread::get_id(); });
    ASSERT_EQ(seen, before) << "round " << round;
  }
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

}  // namespace
