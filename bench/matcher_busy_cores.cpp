// Top-1 search on idle cores and on cores that other processes keep busy (as the screening
// keeps a camera's), over a small and a large collection of 128-float templates. Reports the
// median time of one search beside the mean: the matcher's team must not wait for, or spin
// against, the work that holds the cores.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "busy_cores.h"
#include "matcher/cpp/cppmatcher.h"
#include "matcher_test_support.h"

namespace {

constexpr size_t kValues = 128;

std::vector<float> unitTemplate(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> values(kValues);
  double norm = 0;
  for (float& value : values) {
    value = normal(random);
    norm += double(value) * value;
  }
  for (float& value : values) value = static_cast<float>(value / std::sqrt(norm));
  return values;
}

std::shared_ptr<spdlog::logger>& benchLogger() {
  static std::shared_ptr<spdlog::logger> logger = matcher_test::RecordingLogger().logger;
  return logger;
}

void BM_TopOne(benchmark::State& state) {
  const size_t templates = static_cast<size_t>(state.range(0));
  const bool busy = state.range(1) != 0;
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::MEMORY_ONLY;
  Pellucor::CppMatcher matcher(options, benchLogger());
  std::mt19937 random(5);
  std::vector<float> probe;
  for (size_t t = 0; t < templates; ++t) {
    std::string uuid;
    std::vector<float> values = unitTemplate(random);
    if (t == templates / 2) probe = values;
    matcher.enrollIdentity(matcher_test::faceprint(values), "id" + std::to_string(t), uuid);
  }
  const Pellucor::Faceprint faceprint = matcher_test::faceprint(probe);
  std::unique_ptr<matcher_test::BusyCores> load;
  if (busy) load = std::make_unique<matcher_test::BusyCores>();
  std::vector<double> times;
  Pellucor::Candidate candidate{};
  bool found = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    matcher.identifyTopCandidate(faceprint, candidate, found, 0.3f);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  load.reset();
  if (!found) state.SkipWithError("the probe's own template was not found");
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_TopOne)
    ->ArgNames({"templates", "busy"})
    ->Args({70, 0})
    ->Args({70, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
