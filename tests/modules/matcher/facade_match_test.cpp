// The facade's matching operations over the process-wide memory-only matcher: the match
// probability curve, top-N through the facade and batch identification.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_death_tests.h"
#include "facade/sdk_impl.h"
#include "matcher_test_support.h"
#include "qz_sdk.h"

namespace {

using matcher_test::faceprint;
using Pellucor::Candidate;
using Pellucor::Faceprint;
using Pellucor::SDK;

// A "lite" template as a recogniser makes it: 128 floats of unit length, the first two
// given and the third making up the length.
Faceprint lite(float first, float second) {
  std::vector<float> values(128, 0.0f);
  values[0] = first;
  values[1] = second;
  values[2] = std::sqrt(std::max(0.0f, 1.0f - first * first - second * second));
  return faceprint(std::move(values));
}

// The packed form of a template's values: each round(v x 32768), two to a float slot.
Faceprint packed(const Faceprint& unpacked) {
  std::vector<float> slots(unpacked.featureVector.size() / 2);
  for (size_t k = 0; k < slots.size(); ++k) {
    const auto low = static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(unpacked.featureVector[2 * k] * 32767.0f)));
    const auto high = static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(unpacked.featureVector[2 * k + 1] * 32767.0f)));
    const std::uint32_t bits = low | (static_cast<std::uint32_t>(high) << 16);
    std::memcpy(&slots[k], &bits, sizeof bits);
  }
  return faceprint(std::move(slots), unpacked.modelName, true);
}

Pellucor::ConfigurationOptions memoryOnly() {
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::MEMORY_ONLY;
  return options;
}

TEST(MatchProbability, FollowsTheLogisticCurveOfEachModel) {
  const auto reference = [](double a, double b, double s) { return 1.0 / (1.0 + std::exp(-(a * s + b))); };
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.5f, true), 0.99669, 1e-5);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.5f, false), 0.90869, 1e-5);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.26843f, true), 0.5, 1e-4);
  EXPECT_NEAR(SDK::Impl::getMatchProbability(0.31896f, false), 0.5, 1e-4);
  for (float s = -1.0f; s <= 1.0f; s += 0.125f) {
    EXPECT_NEAR(SDK::Impl::getMatchProbability(s, true), reference(24.64509, -6.6153936, s), 1e-6);
    EXPECT_NEAR(SDK::Impl::getMatchProbability(s, false), reference(12.692123, -4.0483346, s), 1e-6);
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
  const Faceprint a = lite(0.6f, 0.8f);
  const Faceprint b = lite(1.0f, 0.0f);
  EXPECT_EQ(SDK::getSimilarity(a, b, probability, similarity), Pellucor::SUCCESS);
  EXPECT_FLOAT_EQ(similarity, 0.6f);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(similarity, false));
  // Both made by a recogniser, but of different lengths.
  const Faceprint p = packed(a);
  similarity = 0.25f;
  EXPECT_EQ(SDK::getSimilarity(a, p, probability, similarity), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(similarity, 0.25f);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(0.25f, false));
  EXPECT_EQ(SDK::getSimilarity(p, p, probability, similarity), Pellucor::SUCCESS);
  EXPECT_NEAR(similarity, 1.0f, 1e-3f);
  Faceprint q = b;
  q.modelName = "qzv4";
  EXPECT_EQ(SDK::getSimilarity(q, q, probability, similarity), Pellucor::SUCCESS);
  EXPECT_EQ(probability, SDK::Impl::getMatchProbability(1.0f, true));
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
  ASSERT_EQ(sdk.identifyTopCandidates(lite(1.0f, 0.0f), candidates, found, 1, 0.4f), Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].similarity, 0.4f);
  EXPECT_EQ(candidates[0].identity, "");
  EXPECT_EQ(candidates[0].uuid, "");
  EXPECT_EQ(candidates[0].matchProbability, SDK::Impl::getMatchProbability(0.4f, false));
  ASSERT_EQ(sdk.identifyTopCandidates(lite(1.0f, 0.0f), candidates, found, 2, 0.4f), Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_TRUE(candidates.empty());

  std::vector<std::string> uuids(4);
  const float similarities[] = {0.9f, 0.7f, 0.5f, 0.3f};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sdk.enrollTemplate(lite(similarities[i], 0.0f), "id" + std::to_string(i), uuids[i]),
              Pellucor::SUCCESS);
  }
  ASSERT_EQ(sdk.identifyTopCandidates(lite(1.0f, 0.0f), candidates, found, 3, 0.4f), Pellucor::SUCCESS);
  ASSERT_TRUE(found);
  ASSERT_EQ(candidates.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(candidates[i].uuid, uuids[i]);
    EXPECT_EQ(candidates[i].matchProbability,
              SDK::Impl::getMatchProbability(candidates[i].similarity, false));
  }

  Candidate single{};
  ASSERT_EQ(sdk.identifyTopCandidate(lite(1.0f, 0.0f), single, found, 0.95f), Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_EQ(single.matchProbability, SDK::Impl::getMatchProbability(0.95f, false));

  // A hundred probes over three threads; each result equals the single search.
  std::vector<Faceprint> probes;
  for (int i = 0; i < 100; ++i) {
    const float angle = static_cast<float>(i) * 0.03f;
    probes.push_back(lite(std::cos(angle), std::sin(angle)));
  }
  probes[50] = packed(lite(1.0f, 0.0f));  // refused: another size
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
  ASSERT_EQ(sdk.identifyTopCandidate(lite(1.0f, 0.0f), single, found, 0.0f), Pellucor::SUCCESS);
  EXPECT_EQ(single.uuid, uuids[1]);
  ASSERT_EQ(other.removeByUUID(uuids[1]), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.identifyTopCandidate(lite(1.0f, 0.0f), single, found, 0.0f), Pellucor::SUCCESS);
  EXPECT_EQ(single.uuid, uuids[2]);

  std::string uuid;
  EXPECT_THROW(sdk.enrollTemplate(packed(lite(1.0f, 0.0f)), "x", uuid), std::runtime_error);
  Faceprint otherModel = lite(1.0f, 0.0f);
  otherModel.modelName = "qzv4";
  Candidate probeCandidate{};
  EXPECT_THROW(sdk.identifyTopCandidate(otherModel, probeCandidate, found, 0.1f), std::runtime_error);
}

// Templates no recogniser makes, as a careless or hostile caller hands them over. Each
// would otherwise enter a collection, and most would top every search there; the others
// would fix the kind of template of an empty collection.
std::vector<std::pair<const char*, Faceprint>> madeUpTemplates() {
  std::vector<std::pair<const char*, Faceprint>> cases;
  Faceprint huge = lite(0.0f, 0.0f);
  huge.featureVector = std::vector<float>(128, 0.0f);
  huge.featureVector[0] = 1e30f;
  cases.emplace_back("a value of 1e30", huge);
  Faceprint infinite = lite(0.6f, 0.8f);
  infinite.featureVector[5] = INFINITY;
  cases.emplace_back("one infinite value", infinite);
  Faceprint notANumber = lite(0.6f, 0.8f);
  notANumber.featureVector[5] = NAN;
  cases.emplace_back("one NaN", notANumber);
  Faceprint tooLong = lite(0.6f, 0.8f);
  for (float& v : tooLong.featureVector) v *= 1.02f;
  cases.emplace_back("length 1.02", tooLong);
  Faceprint twiceLong = lite(0.6f, 0.8f);
  for (float& v : twiceLong.featureVector) v *= 2.0f;
  cases.emplace_back("length 2", twiceLong);
  cases.emplace_back("five values of a made-up model", faceprint({0.6f, 0.8f, 0.0f, 0.0f, 0.0f}, "made-up"));
  Faceprint shorter = lite(0.6f, 0.8f);
  shorter.featureVector.pop_back();
  cases.emplace_back("127 values", shorter);
  Faceprint unknownModel = lite(0.6f, 0.8f);
  unknownModel.modelName = "old-model";
  cases.emplace_back("an unknown model", unknownModel);
  Faceprint loudPacked = packed(lite(1.0f, 0.0f));
  const std::uint32_t loudest = 0x7FFF7FFFu;
  for (float& slot : loudPacked.featureVector) std::memcpy(&slot, &loudest, sizeof loudest);
  cases.emplace_back("packed values all 32767", loudPacked);
  Faceprint packedQzv4 = packed(lite(1.0f, 0.0f));
  packedQzv4.modelName = "qzv4";
  cases.emplace_back("packed qzv4 of 64 slots", packedQzv4);
  return cases;
}

TEST(FacadeTemplateRule, RefusesTemplatesNoRecognizerMakes) {
  SDK sdk(memoryOnly());
  ASSERT_EQ(sdk.createLoadCollection("guarded"), Pellucor::SUCCESS);
  const Faceprint genuine = lite(1.0f, 0.0f);
  std::vector<Faceprint> probes;
  for (const auto& [name, bad] : madeUpTemplates()) {
    // Searched for first, on the collection that no template has fixed yet.
    Candidate candidate{};
    candidate.identity = "kept";
    bool found = true;
    EXPECT_EQ(sdk.identifyTopCandidate(bad, candidate, found, 0.5f), Pellucor::OPERATION_FAILED) << name;
    EXPECT_FALSE(found) << name;
    EXPECT_EQ(candidate.identity, "kept") << name;
    for (unsigned int n : {1u, 3u}) {
      std::vector<Candidate> candidates(2);
      found = true;
      EXPECT_EQ(sdk.identifyTopCandidates(bad, candidates, found, n, 0.5f), Pellucor::OPERATION_FAILED)
          << name << ", n " << n;
      EXPECT_FALSE(found) << name;
      EXPECT_TRUE(candidates.empty()) << name;
    }
    std::string uuid = "kept";
    EXPECT_EQ(sdk.enrollTemplate(bad, "mallory", uuid), Pellucor::ENROLLMENT_FAILED) << name;
    EXPECT_EQ(uuid, "kept") << name;
    float probability = -1.0f, similarity = -1.0f;
    EXPECT_EQ(SDK::getSimilarity(bad, genuine, probability, similarity), Pellucor::OPERATION_FAILED) << name;
    EXPECT_EQ(SDK::getSimilarity(genuine, bad, probability, similarity), Pellucor::OPERATION_FAILED) << name;
    EXPECT_EQ(similarity, -1.0f) << name;
    probes.push_back(bad);
  }

  // The collection's kind is still open: the first genuine template fixes it.
  std::string alice;
  ASSERT_EQ(sdk.enrollTemplate(lite(0.9f, 0.1f), "alice", alice), Pellucor::SUCCESS);
  probes.push_back(genuine);
  std::vector<Candidate> batch;
  std::vector<bool> flags;
  ASSERT_EQ(sdk.batchIdentifyTopCandidate(probes, batch, flags, 0.5f), Pellucor::SUCCESS);
  for (size_t i = 0; i + 1 < probes.size(); ++i) {
    EXPECT_FALSE(flags[i]) << i;
    EXPECT_EQ(batch[i].identity, "") << i;
  }
  EXPECT_TRUE(flags.back());
  EXPECT_EQ(batch.back().uuid, alice);
}

// Templates that genuine callers make, not of unit length: an enrolment template averaged
// over several captures of one face, and a peer's template rounded to two decimals in its
// JSON text. Both enter a collection and are found by a capture of the same face.
TEST(FacadeTemplateRule, AveragedAndRoundedTemplatesAreEnrolledAndFound) {
  std::mt19937 random(43);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto unit = [](std::vector<float> values) {
    float sum = 0.0f;
    for (float v : values) sum += v * v;
    for (float& v : values) v /= std::sqrt(sum);
    return faceprint(std::move(values));
  };
  const auto length = [](const Faceprint& f) {
    double sum = 0.0;
    for (float v : f.featureVector) sum += static_cast<double>(v) * v;
    return std::sqrt(sum);
  };
  // A face and captures of it: its direction with a little noise, each of unit length.
  const auto capturesOf = [&](const std::vector<float>& face, int count) {
    std::vector<Faceprint> captures;
    for (int c = 0; c < count; ++c) {
      std::vector<float> values = face;
      for (float& v : values) v += 0.06f * normal(random);
      captures.push_back(unit(std::move(values)));
    }
    return captures;
  };

  SDK sdk(memoryOnly());
  ASSERT_EQ(sdk.createLoadCollection("averaged_and_rounded"), Pellucor::SUCCESS);
  struct Person {
    std::string identity;
    std::string uuid;
    std::vector<Faceprint> probes;
  };
  std::vector<Person> people;
  int roundedOffUnit = 0;
  for (int p = 0; p < 12; ++p) {
    std::vector<float> face(128);
    for (float& v : face) v = normal(random);
    face = unit(face).featureVector;
    const std::vector<Faceprint> captures = capturesOf(face, 7);
    Person person{"person" + std::to_string(p), "", {captures[5], captures[6]}};
    Faceprint enrolled;
    if (p % 2 == 0) {
      // The mean of five captures, as enrolment software keeps it.
      enrolled = captures[0];
      for (size_t i = 0; i < 128; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < 5; ++c) sum += captures[c].featureVector[i];
        enrolled.featureVector[i] = sum / 5.0f;
      }
      EXPECT_LT(length(enrolled), 0.99) << person.identity;
    } else {
      // A peer's JSON text with every value rounded to two decimals.
      std::string values;
      for (float v : captures[0].featureVector) {
        char number[16];
        std::snprintf(number, sizeof number, "%.2f", v);
        values += (values.empty() ? "" : ", ") + std::string(number);
      }
      const std::string text = "{\"feature_vector\": [" + values +
                               "], \"model_name\": \"lite\", \"model_options\": \"none\", "
                               "\"sdk_version\": \"0.8.4071\"}";
      ASSERT_EQ(SDK::jsonToFaceprint(text, enrolled), Pellucor::SUCCESS);
      if (std::fabs(length(enrolled) - 1.0) > 1e-3) ++roundedOffUnit;
    }
    ASSERT_EQ(sdk.enrollTemplate(enrolled, person.identity, person.uuid), Pellucor::SUCCESS)
        << person.identity << ", length " << length(enrolled);
    float probability = 0.0f, similarity = 0.0f;
    EXPECT_EQ(SDK::getSimilarity(person.probes[0], enrolled, probability, similarity), Pellucor::SUCCESS);
    EXPECT_EQ(SDK::getSimilarity(enrolled, person.probes[0], probability, similarity), Pellucor::SUCCESS);
    people.push_back(std::move(person));
  }
  // Most rounded templates miss unit length by more than 0.001.
  EXPECT_GE(roundedOffUnit, 3);
  for (const Person& person : people) {
    for (const Faceprint& probe : person.probes) {
      Candidate candidate{};
      bool found = false;
      ASSERT_EQ(sdk.identifyTopCandidate(probe, candidate, found, 0.5f), Pellucor::SUCCESS);
      EXPECT_TRUE(found) << person.identity;
      EXPECT_EQ(candidate.identity, person.identity);
      EXPECT_EQ(candidate.uuid, person.uuid);
    }
  }
}

// The JSON form reads every template it can hold; only a number beyond float range, which
// would become an infinity, is refused. The facade's other operations judge the rest.
TEST(FacadeTemplateRule, JsonReadsWhatItsFormHoldsButNumbersBeyondFloat) {
  const auto text = [](const std::string& values, const std::string& model, const std::string& options) {
    return "{\"feature_vector\": [" + values + "], \"model_name\": \"" + model + "\", \"model_options\": \"" +
           options + "\", \"sdk_version\": \"0.8.4071\"}";
  };
  const auto unitValues = [](const std::string& first, size_t count) {
    std::string values = first;
    for (size_t i = 1; i < count; ++i) values += ", 0";
    return values;
  };
  Faceprint read;
  ASSERT_EQ(SDK::jsonToFaceprint(text(unitValues("1", 128), "lite", "none"), read), Pellucor::SUCCESS);
  ASSERT_EQ(read.featureVector.size(), 128u);
  EXPECT_EQ(SDK::jsonToFaceprint(SDK::faceprintToJson(packed(lite(0.6f, 0.8f))), read), Pellucor::SUCCESS);

  const struct {
    const char* name;
    std::string text;
    std::vector<float> values;  // the first ones read
    size_t size;
  } readable[] = {
      {"an empty vector", text("", "lite", "none"), {}, 0},
      {"1, 2.5 and true", text("1, 2.5, true", "lite", "none"), {1.0f, 2.5f, 1.0f}, 3},
      {"length 2", text(unitValues("2", 128), "lite", "none"), {2.0f}, 128},
      {"1e30", text(unitValues("1e30", 128), "lite", "none"), {1e30f}, 128},
      {"the largest float",
       text(unitValues("3.4028234663852886e+38", 3), "lite", "none"),
       {3.4028234663852886e+38f},
       3},
      {"129 values", text(unitValues("1", 129), "lite", "none"), {1.0f}, 129},
      {"a made-up model", text(unitValues("1", 5), "made-up", "none"), {1.0f}, 5},
  };
  for (const auto& c : readable) {
    Faceprint template_ = lite(0.6f, 0.8f);
    ASSERT_EQ(SDK::jsonToFaceprint(c.text, template_), Pellucor::SUCCESS) << c.name;
    ASSERT_EQ(template_.featureVector.size(), c.size) << c.name;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(template_.featureVector[i], c.values[i]) << c.name;
  }
  // What the JSON form reads, the other operations still judge.
  SDK sdk(memoryOnly());
  ASSERT_EQ(sdk.createLoadCollection("json_judged"), Pellucor::SUCCESS);
  ASSERT_EQ(SDK::jsonToFaceprint(text(unitValues("2", 128), "lite", "none"), read), Pellucor::SUCCESS);
  std::string uuid;
  EXPECT_EQ(sdk.enrollTemplate(read, "long", uuid), Pellucor::ENROLLMENT_FAILED);

  for (const char* beyond : {"1e39", "-1e39", "3.4028236e+38", "1e308"}) {
    Faceprint untouched = lite(0.6f, 0.8f);
    untouched.sdkVersion = "before";
    EXPECT_EQ(SDK::jsonToFaceprint(text(unitValues("0.5", 127) + ", " + beyond, "lite", "none"), untouched),
              Pellucor::OPERATION_FAILED)
        << beyond;
    EXPECT_EQ(untouched.sdkVersion, "before") << beyond;
    EXPECT_EQ(untouched.featureVector, lite(0.6f, 0.8f).featureVector) << beyond;
  }
}

}  // namespace
