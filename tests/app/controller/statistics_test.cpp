#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "glassesAvg.h"
#include "maskAvg.h"
#include "tempMetrics.h"

namespace {

TempMetrics::Metrics feed(TempMetrics& metrics, const std::vector<float>& readings) {
  TempMetrics::Metrics result;
  for (float reading : readings) metrics.getMetrics(reading, result);
  return result;
}

struct WindowCase {
  int windowSize;
  std::vector<float> readings;
  float average;
  float median;
};

TEST(TempMetricsTest, MeanAndMedianOfTheWindow) {
  const std::vector<WindowCase> cases = {
      {20, {36.6f}, 36.6f, 36.6f},
      {20, {36.0f, 37.0f}, 36.5f, 36.5f},
      {20, {36.0f, 37.0f, 40.0f}, (36.0f + 37.0f + 40.0f) / 3.0f, 37.0f},
      {3, {1, 2, 3, 10}, 5.0f, 3.0f},    // 1 slides out
      {3, {10, 1, 2, 3}, 2.0f, 2.0f},    // the largest slides out of the sorted copy
      {4, {5, 1, 4, 2, 3}, 2.5f, 2.5f},  // even count after a slide: 1 2 3 4
      {1, {36.0f, 38.5f, 37.25f}, 37.25f, 37.25f},
      {3, {2, 2, 2, 7}, 11.0f / 3.0f, 2.0f},  // equal readings: one of them leaves
  };
  for (const auto& c : cases) {
    TempMetrics metrics(c.windowSize);
    const auto result = feed(metrics, c.readings);
    EXPECT_FLOAT_EQ(result.average, c.average) << "window " << c.windowSize;
    EXPECT_FLOAT_EQ(result.median, c.median) << "window " << c.windowSize;
  }
}

TEST(TempMetricsTest, SortedCopyFollowsTheWindowOverManySlides) {
  // A pseudo-random walk with near-equal readings; after every reading the median must be the
  // median of a fresh sort of the last five, which only holds while the sorted copy keeps
  // exactly the window's readings.
  TempMetrics metrics(5);
  std::vector<float> all;
  unsigned state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 1103515245u + 12345u;
    const float reading =
        35.0f + static_cast<float>((state >> 16) % 300) * 0.01f + ((state & 1) ? 0.000001f : 0.0f);
    all.push_back(reading);
    TempMetrics::Metrics result;
    metrics.getMetrics(reading, result);

    std::vector<float> last(all.end() - std::min<std::ptrdiff_t>(all.size(), 5), all.end());
    std::sort(last.begin(), last.end());
    const std::size_t n = last.size();
    const float median = n % 2 ? last[n / 2] : (last[n / 2] + last[n / 2 - 1]) * 0.5f;
    ASSERT_NEAR(result.median, median, 0.00002f) << "reading " << i;
    const float mean = std::accumulate(last.begin(), last.end(), 0.0f) / static_cast<float>(n);
    ASSERT_NEAR(result.average, mean, 0.001f) << "reading " << i;
  }
}

TEST(TempMetricsTest, ChainOfNearEqualReadingsLeavesTheSortedCopyTheWindowsSize) {
  // a, b, c lie two float steps apart: a-b and b-c are within the tolerance, a-c is not.
  const float a = 36.0f;
  const float b = std::nextafter(std::nextafter(a, 40.0f), 40.0f);
  const float c = std::nextafter(std::nextafter(b, 40.0f), 40.0f);
  ASSERT_LT(b - a, 0.00001f);
  ASSERT_LT(c - b, 0.00001f);
  ASSERT_GT(c - a, 0.00001f);

  // Arriving b, c, a, they leave in that order; had a neighbour gone in place of each dropped
  // reading, a would find nothing to remove and the copy would keep a fourth, stale reading.
  TempMetrics metrics(3);
  auto result = feed(metrics, {b, c, a, 40.0f, 41.0f, 42.0f});
  EXPECT_FLOAT_EQ(result.median, 41.0f);
  EXPECT_FLOAT_EQ(result.average, 41.0f);
  result = feed(metrics, {43.0f});
  EXPECT_FLOAT_EQ(result.median, 42.0f);
}

TEST(TempMetricsTest, ClearStartsAFreshWindowAndSum) {
  TempMetrics metrics(3);
  feed(metrics, {100, 200, 300, 400});
  metrics.clear();
  const auto result = feed(metrics, {36.5f});
  EXPECT_FLOAT_EQ(result.average, 36.5f);
  EXPECT_FLOAT_EQ(result.median, 36.5f);
  // The window still slides at its old size after a clear.
  const auto later = feed(metrics, {37, 38, 39});
  EXPECT_FLOAT_EQ(later.average, 38.0f);
  EXPECT_FLOAT_EQ(later.median, 38.0f);
}

TEST(TempMetricsTest, NonFiniteReadingsStayOutOfTheWindow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  TempMetrics empty(3);
  TempMetrics::Metrics result;
  empty.getMetrics(nan, result);
  EXPECT_TRUE(std::isnan(result.average));
  EXPECT_TRUE(std::isnan(result.median));

  TempMetrics metrics(3);
  const auto before = feed(metrics, {36, 37, 38});
  const auto after = feed(metrics, {nan, inf, -inf});
  EXPECT_FLOAT_EQ(after.average, before.average);
  EXPECT_FLOAT_EQ(after.median, before.median);
  // Had a non-finite reading entered, sliding it out would leave the two windows unequal and
  // later medians wrong.
  const auto slid = feed(metrics, {40, 41, 42, 43});
  EXPECT_FLOAT_EQ(slid.average, 42.0f);
  EXPECT_FLOAT_EQ(slid.median, 42.0f);
}

TEST(TempMetricsTest, RefusesWindowsThatCannotHoldAReading) {
  EXPECT_THROW(TempMetrics(-1), std::length_error);
  EXPECT_THROW(TempMetrics(0), std::invalid_argument);
}

TEST(TempMetricsTest, AHugeStoredWindowStillStartsAndAverages) {
  // frame_count is stored without an upper bound; the next start must not die reserving it.
  TempMetrics metrics(std::numeric_limits<int>::max());
  const auto result = feed(metrics, {36, 37, 38});
  EXPECT_FLOAT_EQ(result.average, 37.0f);
  EXPECT_FLOAT_EQ(result.median, 37.0f);
  metrics.clear();
  EXPECT_FLOAT_EQ(feed(metrics, {35}).median, 35.0f);
}

template <typename Avg, typename Label>
std::vector<Label> votes(Avg& avg, const std::vector<int>& labels) {
  std::vector<Label> result;
  for (int label : labels) result.push_back(avg.getAvg(static_cast<Label>(label)));
  return result;
}

TEST(LabelVoteTest, MaskMajorityOverTheLastTen) {
  MaskAvg avg(10);
  EXPECT_EQ(avg.getAvg(Pellucor::MASK), Pellucor::MASK);
  avg.clear();
  EXPECT_EQ(avg.getAvg(Pellucor::NO_MASK), Pellucor::NO_MASK);
  avg.clear();

  // Five of each is a tie, and a tie is NO_MASK.
  auto result = votes<MaskAvg, Pellucor::MaskLabel>(avg, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
  EXPECT_EQ(result.back(), Pellucor::NO_MASK);
  avg.clear();

  result = votes<MaskAvg, Pellucor::MaskLabel>(avg, {1, 0, 0, 0, 0, 0, 0, 1, 1, 1});
  EXPECT_EQ(result.back(), Pellucor::MASK);  // six to four
  // The eleventh label pushes out the first (NO_MASK): still six to four.
  EXPECT_EQ(avg.getAvg(Pellucor::NO_MASK), Pellucor::MASK);
  // Pushing out MASK labels turns the vote.
  result = votes<MaskAvg, Pellucor::MaskLabel>(avg, {1, 1});
  EXPECT_EQ(result.back(), Pellucor::NO_MASK);
}

TEST(LabelVoteTest, GlassesMajorityAndOddLabels) {
  GlassesAvg avg(10);
  auto result = votes<GlassesAvg, Pellucor::GlassesLabel>(avg, {0, 0, 0, 7, -3});
  EXPECT_EQ(result[0], Pellucor::GLASSES);
  EXPECT_EQ(result[3], Pellucor::GLASSES);  // three to one
  EXPECT_EQ(result[4], Pellucor::GLASSES);  // three to two: odd values count as NO_GLASSES
  result = votes<GlassesAvg, Pellucor::GlassesLabel>(avg, {42});
  EXPECT_EQ(result[0], Pellucor::NO_GLASSES);  // tie

  // After a clear the window starts empty: one GLASSES label wins alone.
  avg.clear();
  EXPECT_EQ(avg.getAvg(Pellucor::GLASSES), Pellucor::GLASSES);
}

}  // namespace
