// The facade's matching operations over the process-wide memory-only matcher: the match
// probability curve, top-N through the facade and batch identification.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_death_tests.h"
#include "matcher_test_support.h"
#include "qz_sdk.h"
#include "sdk_impl.h"

namespace {

using Pellucor::Candidate;
using Pellucor::Faceprint;
using Pellucor::SDK;
using matcher_test::faceprint;

Pellucor::ConfigurationOptions memoryOnly() {
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::MEMORY_ONLY;
  return options;
}

TEST(MatchProbability, FollowsTheLogisticCurveOfEachModel) {
  const auto reference = [](double a, double b, double s) {
    return 1.0 / (1.0 + std::exp(-(a * s + b)));
  };
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.5f, true), 0.99669, 1e-5);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.5f, false), 0.90869, 1e-5);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.26843f, true), 0.5, 1e-4);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.31896f, false), 0.5, 1e-4);
  for (float s = -1.0f; s <= 1.0f; s += 0.125f) {
    EXPECT_NEAR(SDK::Impl::getMatchProbability(s, true), reference(24.64509, -6.6153936, s), 1e-6);
    EXPECT_NEAR(SDK::Impl::getMatchProbability(s, false), reference(12.692123, -4.0483346, s),
                1e-6);
  }
  // The single-precision steps: product, then sum, then the float exponential.
  const float s = 0.3f;
  const float t = 12.692123f * s;
  const float u = t + -4.0483346f;
  const float e = std::exp(-u);
  EXPECT_EQ(SDK::Impl::getMatchProbability(s, false),
            static_cast<float>(1.0 / (static_cast<double>(e) + 1.0)));
}

TEST(FacadeSimilarity, UsesTheFirstTemplatesModelAndOptions) {
  float probability = -1.0f, similarity = -1.0f;
  const Faceprint a = faceprint(std::vector<float>(128, 0.0625f));
  EXPECT_EQ(SDK::getSimilarity(a, a, probability, similarity), Pellucor::SUCCESS);
  EXPECT_FLOAT_EQ(similarity, 0.5f);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(0.5f, false));
  Faceprint q = faceprint(std::vector<float>(250, 0.0f), "qzv4");
  similarity = 0.25f;
  EXPECT_EQ(SDK::getSimilarity(a, q, probability, similarity), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(similarity, 0.25f);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(0.25f, false));
  EXPECT_EQ(SDK::getSimilarity(q, q, probability, similarity), Pellucor::SUCCESS);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(0.0f, true));
}

// Whether the process-wide matcher exists depends on what ran before in the process, so the
// case runs in a fresh one (the threadsafe style starts the program again for it alone).
int memoryOnlyConnectionLeavesTheMatcherUncreated() {
  SDK memory(memoryOnly());
  if (memory.createDatabaseConnection("ignored") != Pellucor::SUCCESS) return 2;
  // Had it been created, this instance's unsupported kind would be ignored.
  Pellucor::ConfigurationOptions unsupported;
  unsupported.databaseManagementSystem = static_cast<Pellucor::DatabaseManagementSystem>(3);
  SDK broken(unsupported);
  try {
    broken.createLoadCollection("people");
    std::fprintf(stderr, "no exception\n");
    return 3;
  } catch (const std::invalid_argument& error) {
    if (std::string(error.what()) == "Unsupported database management system") return 0;
    std::fprintf(stderr, "%s\n", error.what());
    return 4;
  }
}

TEST(FacadeMatcherCreation, MemoryOnlyConnectionLeavesTheMatcherUncreated) {
  pellucor_test::useThreadsafeDeathTests();
  EXPECT_EXIT(std::exit(memoryOnlyConnectionLeavesTheMatcherUncreated()), ::testing::ExitedWithCode(0), "");
}

// One process, one matcher: these cases run in order on the same memory-only collection.
TEST(FacadeCollection, SearchesEnrolmentsAndBatches) {
  SDK sdk(memoryOnly());
  EXPECT_EQ(sdk.createDatabaseConnection("anything"), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.createLoadCollection("people"), Pellucor::SUCCESS);

  // Empty collection: n = 1 gives one placeholder, n = 2 nothing.
  std::vector<Candidate> candidates(3);
  bool found = true;
  ASSERT_EQ(sdk.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 1, 0.4f),
            Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].similarity, 0.4f);
  EXPECT_EQ(candidates[0].identity, "");
  EXPECT_EQ(candidates[0].uuid, "");
  EXPECT_EQ(candidates[0].matchProbability, SDK::Impl::getMatchProbability(0.4f, false));
  ASSERT_EQ(sdk.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 2, 0.4f),
            Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_TRUE(candidates.empty());

  std::vector<std::string> uuids(4);
  const float similarities[] = {0.9f, 0.7f, 0.5f, 0.3f};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sdk.enrollTemplate(faceprint({similarities[i], 0.0f}), "id" + std::to_string(i),
                                 uuids[i]),
              Pellucor::SUCCESS);
  }
  ASSERT_EQ(sdk.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 3, 0.4f),
            Pellucor::SUCCESS);
  ASSERT_TRUE(found);
  ASSERT_EQ(candidates.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(candidates[i].uuid, uuids[i]);
    EXPECT_EQ(candidates[i].matchProbability,
              SDK::Impl::getMatchProbability(candidates[i].similarity, false));
  }

  Candidate single{};
  ASSERT_EQ(sdk.identifyTopCandidate(faceprint({1.0f, 0.0f}), single, found, 0.95f),
            Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_EQ(single.matchProbability, SDK::Impl::getMatchProbability(0.95f, false));

  // A hundred probes over three threads; each result equals the single search.
  std::vector<Faceprint> probes;
  for (int i = 0; i < 100; ++i) {
    const float angle = static_cast<float>(i) * 0.03f;
    probes.push_back(faceprint({std::cos(angle), std::sin(angle)}));
  }
  probes[50] = faceprint({1.0f, 0.0f, 0.0f});  // refused: another size
  std::vector<Candidate> batch(2);
  batch[0].identity = "overwritten";
  std::vector<bool> flags;
  omp_set_num_threads(3);
  ASSERT_EQ(sdk.batchIdentifyTopCandidate(probes, batch, flags, 0.6f), Pellucor::SUCCESS);
  omp_set_num_threads(omp_get_num_procs());
  ASSERT_EQ(batch.size(), 100u);
  ASSERT_EQ(flags.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    if (i == 50) {
      EXPECT_FALSE(flags[i]);
      EXPECT_EQ(batch[i].identity, "");
      EXPECT_EQ(batch[i].similarity, 0.0f);
      continue;
    }
    Candidate expected{};
    bool expectedFound = false;
    sdk.identifyTopCandidate(probes[i], expected, expectedFound, 0.6f);
    EXPECT_EQ(flags[i], expectedFound) << i;
    EXPECT_EQ(batch[i].similarity, expected.similarity) << i;
    EXPECT_EQ(batch[i].matchProbability, expected.matchProbability) << i;
    // Not found: the entry keeps what it held, and the entries past the old size began empty.
    EXPECT_EQ(batch[i].uuid, expectedFound ? expected.uuid : "") << i;
    EXPECT_EQ(batch[i].identity, expectedFound ? expected.identity : "") << i;
  }
  EXPECT_TRUE(flags[0]);
  EXPECT_EQ(batch[0].uuid, uuids[0]);

  std::vector<Faceprint> none;
  std::vector<Candidate> noCandidates;
  std::vector<bool> noFlags;
  EXPECT_EQ(sdk.batchIdentifyTopCandidate(none, noCandidates, noFlags, 0.5f), Pellucor::SUCCESS);
  EXPECT_TRUE(noCandidates.empty());
  EXPECT_TRUE(noFlags.empty());

  // A second instance with other options shares the same collection.
  Pellucor::ConfigurationOptions sqlite;
  sqlite.databaseManagementSystem = Pellucor::SQLITE;
  SDK other(sqlite);
  ASSERT_EQ(other.removeByIdentity("id0"), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.identifyTopCandidate(faceprint({1.0f, 0.0f}), single, found, 0.0f),
            Pellucor::SUCCESS);
  EXPECT_EQ(single.uuid, uuids[1]);
  ASSERT_EQ(other.removeByUUID(uuids[1]), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.identifyTopCandidate(faceprint({1.0f, 0.0f}), single, found, 0.0f),
            Pellucor::SUCCESS);
  EXPECT_EQ(single.uuid, uuids[2]);

  std::string uuid;
  EXPECT_THROW(sdk.enrollTemplate(faceprint({1.0f}), "x", uuid), std::runtime_error);
  Candidate probeCandidate{};
  EXPECT_THROW(sdk.identifyTopCandidate(faceprint({1.0f}, "qzv4"), probeCandidate, found, 0.1f),
               std::runtime_error);
}

}  // namespace
