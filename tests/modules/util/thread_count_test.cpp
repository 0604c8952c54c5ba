#include "util/thread_count.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_environment.h"

namespace Pellucor {
namespace {

// Every network of the SDK takes its count from this one rule, so the table is the whole
// contract: the hardware and OMP_NUM_THREADS only ever lower the ceiling, and text that is
// not a positive decimal number changes nothing.
TEST(InferenceThreadCount, OnlyLowersAndOnlyForPositiveNumbers) {
  const struct {
    unsigned ceiling;
    unsigned hardware;
    const char* omp;
    unsigned expected;
  } cases[] = {
      {8, 16, nullptr, 8}, {8, 4, nullptr, 4}, {8, 0, nullptr, 8},  // 0: the machine cannot tell
      {8, 16, "2", 2},     {4, 16, "2", 2},    {8, 4, "3", 3},     {8, 4, "4", 4},
      {8, 16, "2x", 8},    {8, 16, " 2", 8},   {8, 16, "+2", 8},   {8, 16, "two", 8},
      {8, 16, "", 8},      {8, 16, "0", 8},    {8, 16, "-1", 8},   {8, 16, "-3", 8},
      {8, 4, "6", 4},      {8, 4, "16", 4},    {4, 16, "12", 4},   {8, 0, "2", 2},
      {8, 16, "99999999999999999999999", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferenceThreadCount(c.ceiling, c.hardware, c.omp), c.expected)
        << c.ceiling << " " << c.hardware << " " << (c.omp ? '"' + std::string(c.omp) + '"' : "(unset)");
  }
}

TEST(InferenceThreadCount, ReadsTheMachineAndTheEnvironment) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned unset = inferenceThreadCount(64, hardware, nullptr);
  ScopedEnvironment ompThreads("OMP_NUM_THREADS");
  const struct {
    std::string text;
    unsigned expected;
  } cases[] = {{"2", unset < 2 ? unset : 2}, {"2x", unset}, {"", unset}, {"0", unset}, {"-1", unset},
               {std::to_string(hardware + 1), unset}};
  for (const auto& c : cases) {
    ompThreads.set(c.text);
    EXPECT_EQ(inferenceThreadCount(64), c.expected) << '"' << c.text << '"';
  }
  ompThreads.unset();
  EXPECT_EQ(inferenceThreadCount(64), unset);
}

}  // namespace
}  // namespace Pellucor
