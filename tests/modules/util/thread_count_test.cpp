#include "util/thread_count.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_environment.h"

namespace Pellucor {
namespace {

constexpr HardwareLimit kApplies = HardwareLimit::kApplies;
constexpr HardwareLimit kNone = HardwareLimit::kNone;

// Every network of the SDK takes its count from this one rule, so the table is the whole
// contract: the hardware (where it applies) and OMP_NUM_THREADS only ever lower the ceiling,
// and OMP_NUM_THREADS counts by its leading whole number when that is positive.
TEST(InferenceThreadCount, OnlyLowersAndReadsTheLeadingNumber) {
  const struct {
    unsigned ceiling;
    HardwareLimit limit;
    unsigned hardware;
    const char* omp;
    unsigned expected;
  } cases[] = {
      // The ceiling, the machine's count where it applies (0: the machine cannot tell).
      {8, kApplies, 16, nullptr, 8},
      {8, kApplies, 4, nullptr, 4},
      {8, kApplies, 0, nullptr, 8},
      {4, kApplies, 2, nullptr, 2},
      // The mask, glasses, blink and spoof networks: 4 on any machine.
      {4, kNone, 2, nullptr, 4},
      {4, kNone, 1, "3", 3},
      {4, kNone, 2, "6", 4},
      // The face detector: 2 gives 2; 0, a text that is no number and 64 leave min(8, hardware).
      {8, kApplies, 16, "2", 2},
      {8, kApplies, 16, "0", 8},
      {8, kApplies, 16, "many", 8},
      {8, kApplies, 16, "64", 8},
      {8, kApplies, 6, "64", 6},
      // The classifiers: 2 gives 2, 6 leaves 4.
      {4, kNone, 16, "2", 2},
      {4, kNone, 16, "6", 4},
      // The recognizer: 2 gives 2; 0, -3, a word and a number at or above the count change
      // nothing.
      {4, kApplies, 16, "2", 2},
      {8, kApplies, 16, "-3", 8},
      {8, kApplies, 16, "three", 8},
      {4, kApplies, 16, "4", 4},
      {8, kApplies, 4, "6", 4},
      // The leading number, as a text stream reads it.
      {8, kApplies, 16, " 2", 2},
      {8, kApplies, 16, "+2", 2},
      {8, kApplies, 16, "2,1", 2},
      {8, kApplies, 16, "2x", 2},
      {8, kApplies, 16, "\t3 threads", 3},
      {8, kApplies, 16, "", 8},
      {8, kApplies, 16, " ", 8},
      {8, kApplies, 16, "-1", 8},
      {8, kApplies, 16, "+", 8},
      {8, kApplies, 16, "99999999999999999999999", 8},
      {8, kApplies, 16, "-99999999999999999999999", 8},
      {8, kApplies, 16, "4294967298", 8},
      {8, kApplies, 0, "2", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferenceThreadCount(c.ceiling, c.limit, c.hardware, c.omp), c.expected)
        << c.ceiling << (c.limit == kApplies ? " capped by " : " not capped by ") << c.hardware << " "
        << (c.omp ? '"' + std::string(c.omp) + '"' : "(unset)");
  }
}

TEST(InferenceThreadCount, ReadsTheMachineAndTheEnvironment) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned unset = inferenceThreadCount(64, kApplies, hardware, nullptr);
  ScopedEnvironment ompThreads("OMP_NUM_THREADS");
  const struct {
    std::string text;
    unsigned expected;
  } cases[] = {{"2", unset < 2 ? unset : 2},
               {" 2", unset < 2 ? unset : 2},
               {"", unset},
               {"0", unset},
               {"-1", unset},
               {std::to_string(hardware + 1), unset}};
  for (const auto& c : cases) {
    ompThreads.set(c.text);
    EXPECT_EQ(inferenceThreadCount(64), c.expected) << '"' << c.text << '"';
  }
  ompThreads.unset();
  EXPECT_EQ(inferenceThreadCount(64), unset);
  EXPECT_EQ(inferenceThreadCount(64, kNone), 64u);
}

}  // namespace
}  // namespace Pellucor
