// The in-memory matcher over the memory-only store: flags, similarities, the homogeneity check,
// the top-1 scans (plain and staged) and the top-N rules, changes and concurrent use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busy_cores.h"
#include "emulator.h"
#include "matcher/cpp/cppmatcher.h"
#include "matcher/dbManager.h"
#include "matcher/matcher.h"
#include "matcher_test_support.h"

namespace {

using matcher_test::faceprint;
using matcher_test::pack;
using Pellucor::Candidate;
using Pellucor::ConfigurationOptions;
using Pellucor::CppMatcher;
using Pellucor::Faceprint;
using Pellucor::Matcher;

// Every matcher here uses the memory-only store. `packed` turns on `matchSpeedOpt`, and the model
// choice matters for scanning only together with it (see FlagsFollowTheOptions).
ConfigurationOptions memoryOptions(bool packed = false, Pellucor::RecognitionModel model = Pellucor::LITE) {
  ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::MEMORY_ONLY;
  options.matchSpeedOpt = packed;
  options.recognitionModel = model;
  return options;
}

// `log` is declared before `matcher`, and members are constructed in declaration order, so
// `log.logger` exists when the matcher's constructor receives it.
class MatcherTest : public ::testing::Test {
 protected:
  MatcherTest() : matcher(memoryOptions(), log.logger) {}

  // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
  // value.
  std::string enroll(const std::vector<float>& values, const std::string& identity) {
    std::string uuid;
    EXPECT_EQ(matcher.enrollIdentity(faceprint(values), identity, uuid), Pellucor::SUCCESS);
    return uuid;
  }
  std::vector<Candidate> topN(const std::vector<float>& probe, unsigned n, float threshold, bool& found) {
    std::vector<Candidate> candidates;
    EXPECT_EQ(matcher.identifyTopCandidates(faceprint(probe), candidates, found, n, threshold),
              Pellucor::SUCCESS);
    return candidates;
  }
  // Every record, one candidate each, when identities are distinct.
  size_t size() {
    bool found = false;
    // A threshold of minus infinity lets any finite similarity qualify, and the million-entry
    // limit exceeds any collection here. The two-value probe means this works only when the
    // collection holds two-value templates.
    return topN({1.0f, 0.0f}, 1000000, -std::numeric_limits<float>::infinity(), found).size();
  }

  matcher_test::RecordingLogger log;
  CppMatcher matcher;
};

// With the probe {1, 0}, a record {s, 0} has similarity s exactly.
std::vector<float> at(float similarity) { return {similarity, 0.0f}; }

// The quantized flag follows `packed` alone; early stopping needs both `packed` and QZV4. The
// thread count is hardware concurrency capped at six.
TEST(MatcherConstruction, FlagsFollowTheOptions) {
  matcher_test::RecordingLogger log;
  const struct {
    bool packed;
    Pellucor::RecognitionModel model;
    bool quantized;
    bool earlyStopping;
  } cases[] = {{false, Pellucor::LITE, false, false},
               {false, Pellucor::QZV4, false, false},
               {true, Pellucor::LITE, true, false},
               {true, Pellucor::QZV4, true, true}};
  for (const auto& c : cases) {
    CppMatcher matcher(memoryOptions(c.packed, c.model), log.logger);
    EXPECT_EQ(matcher.isQuantized(), c.quantized);
    EXPECT_EQ(matcher.usesEarlyStopping(), c.earlyStopping);
    EXPECT_EQ(matcher.getThreadCount(), std::min<size_t>(6, std::thread::hardware_concurrency()));
  }
}

TEST(MatcherConstruction, RefusesAnUnsupportedStoreKind) {
  matcher_test::RecordingLogger log;
  ConfigurationOptions options;
  // An enumerator value the constructor does not handle makes it throw instead of building a
  // matcher without a store.
  options.databaseManagementSystem = static_cast<Pellucor::DatabaseManagementSystem>(3);
  try {
    CppMatcher matcher(options, log.logger);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported database management system");
  }
}

TEST(Similarity, FloatAndPackedDotProducts) {
  float similarity = 42.0f;
  // Lengths 128 and 127 disagree in the four-argument form, so the call fails and leaves
  // `similarity` at 42.
  EXPECT_EQ(
      Matcher::getSimilarity(std::vector<float>(128, 0.1f), std::vector<float>(127, 0.1f), similarity, false),
      Pellucor::OPERATION_FAILED);
  EXPECT_EQ(similarity, 42.0f);
  // Empty templates give 0 in both float and packed mode.
  EXPECT_EQ(Matcher::getSimilarity({}, {}, similarity, false), Pellucor::SUCCESS);
  EXPECT_EQ(similarity, 0.0f);
  EXPECT_EQ(Matcher::getSimilarity({}, {}, similarity, true), Pellucor::SUCCESS);
  EXPECT_EQ(similarity, 0.0f);

  // The three-argument forms never read past a shorter second template.
  EXPECT_EQ(Matcher::getSimilarity({1.0f, 2.0f, 3.0f}, {1.0f, 1.0f}, similarity), Pellucor::SUCCESS);
  // Only the second template's length is used: 1·1 + 2·1 = 3, and the 3 is ignored.
  EXPECT_EQ(similarity, 3.0f);
  EXPECT_EQ(Matcher::getSimilarityQuantized(pack({16384, 16384, 9, 9}), pack({16384, 16384}), similarity),
            Pellucor::SUCCESS);
  // Packed products are scaled by 2^-30: two slots of 16384·16384 = 2^28 sum to 2^29, which gives
  // 0.5. The 9s past the shorter template are not read.
  EXPECT_EQ(similarity, 0.5f);

  const std::vector<float> half = pack({16384, 16384});
  EXPECT_EQ(Matcher::getSimilarity(half, half, similarity, true), Pellucor::SUCCESS);
  EXPECT_EQ(similarity, 0.5f);

  // The same unit vector as floats and packed agree to the packing's precision.
  std::mt19937 random(5);
  // Fixed seed; a and b become random unit vectors, so their dot product lies in [-1, 1].
  std::normal_distribution<float> normal;
  std::vector<float> a(128), b(128);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = normal(random);
    b[i] = normal(random);
  }
  auto unit = [](std::vector<float>& v) {
    float norm = 0;
    for (float x : v) norm += x * x;
    for (float& x : v) x /= std::sqrt(norm);
  };
  unit(a);
  unit(b);
  auto quantize = [](const std::vector<float>& v) {
    std::vector<std::int16_t> q;
    // Scaling by 32768 matches the 2^-30 factor (2^15 per side). Unit components stay within int16
    // except for an exact 1.0.
    for (float x : v) q.push_back(static_cast<std::int16_t>(std::lround(x * 32768.0f)));
    return pack(q);
  };
  float exact = 0, packed = 0;
  Matcher::getSimilarity(a, b, exact, false);
  Matcher::getSimilarity(quantize(a), quantize(b), packed, true);
  double reference = 0;
  for (size_t i = 0; i < a.size(); ++i) reference += double(a[i]) * b[i];
  // Float accumulation stays within 1e-6 of a double reference; the packed form, with its rounding
  // to 1/32768, stays within 1e-3.
  EXPECT_NEAR(exact, reference, 1e-6);
  EXPECT_NEAR(packed, reference, 1e-3);
}

// The first probe on an empty matcher fixes the collection's size, model name and options. A miss
// reports the threshold as the similarity and leaves identity and UUID as they were.
TEST_F(MatcherTest, FirstProbeFixesTheMetadataAndMismatchesThrow) {
  Candidate candidate{0.0f, 0.0f, "keep", "keep-uuid"};
  bool found = true;
  ASSERT_EQ(matcher.identifyTopCandidate(faceprint(std::vector<float>(128, 0.0f)), candidate, found, 0.3f),
            Pellucor::SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_EQ(candidate.similarity, 0.3f);
  EXPECT_EQ(candidate.identity, "keep");
  EXPECT_EQ(candidate.uuid, "keep-uuid");

  std::string uuid = "untouched";
  try {
    // 250 values, "qzv4" and packed all differ from the fixed 128/lite/none, and the message lists
    // both sides.
    matcher.enrollIdentity(faceprint(std::vector<float>(250, 0.0f), "qzv4", true), "x", uuid);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "[Error] Faceprint metadata does not match metadata in collection\n"
                 "[Got] Size: 250, Model Name: qzv4, Model Options: matchSpeedOpt\n"
                 "[Expected] Size: 128, Model Name: lite, Model Options: none");
  }
  // A refused enrolment never writes the output UUID.
  EXPECT_EQ(uuid, "untouched");
  // Same size and name, other options; and a name differing only in case.
  EXPECT_THROW(matcher.identifyTopCandidate(faceprint(std::vector<float>(128, 0.0f), "lite", true), candidate,
                                            found, 0.3f),
               std::runtime_error);
  // Name comparison is case-sensitive: "Lite" is refused.
  EXPECT_THROW(
      matcher.identifyTopCandidate(faceprint(std::vector<float>(128, 0.0f), "Lite"), candidate, found, 0.3f),
      std::runtime_error);
  // Loading leaves the metadata; a new connection resets it.
  ASSERT_EQ(matcher.createLoadCollection("any"), Pellucor::SUCCESS);
  // Loading a collection keeps the fixed metadata, so a one-value template is still refused.
  EXPECT_THROW(matcher.enrollIdentity(faceprint({1.0f}), "x", uuid), std::runtime_error);
  // A new connection clears the metadata, so the next template fixes it afresh.
  ASSERT_EQ(matcher.createDatabaseConnection("ignored"), Pellucor::SUCCESS);
  EXPECT_EQ(matcher.enrollIdentity(faceprint({1.0f}), "x", uuid), Pellucor::SUCCESS);
}

TEST_F(MatcherTest, TopOneNeedsASimilarityStrictlyAboveTheThreshold) {
  const std::string below = enroll(at(0.25f), "below");
  const std::string equal = enroll(at(0.5f), "equal");
  Candidate candidate{};
  bool found = true;
  // Similarity 0.5 equals the threshold, so top-1 finds nothing and reports 0.5 as the threshold.
  matcher.identifyTopCandidate(faceprint(at(1.0f)), candidate, found, 0.5f);
  EXPECT_FALSE(found);
  EXPECT_EQ(candidate.similarity, 0.5f);

  // Top-N does accept a similarity equal to the threshold, unlike top-1.
  std::vector<Candidate> candidates = topN(at(1.0f), 5, 0.5f, found);
  ASSERT_TRUE(found);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].uuid, equal);

  matcher.identifyTopCandidate(faceprint(at(1.0f)), candidate, found, 0.2f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.uuid, equal);
  EXPECT_EQ(candidate.identity, "equal");
  EXPECT_EQ(candidate.similarity, 0.5f);
}

TEST_F(MatcherTest, EqualBestSimilaritiesInOneBlockReturnTheEarlierRecord) {
  // Twelve records over at most six threads: records 0 and 1 share the first block.
  const std::string first = enroll(at(0.9f), "first");
  enroll(at(0.9f), "second");
  // The remaining ten similarities cycle through 0.0 to 0.7, all below the two 0.9 records, so
  // only those two tie for best.
  for (int i = 0; i < 10; ++i) enroll(at(0.1f * static_cast<float>(i % 8)), "rest" + std::to_string(i));
  Candidate candidate{};
  bool found = false;
  matcher.identifyTopCandidate(faceprint(at(1.0f)), candidate, found, 0.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.uuid, first);
}

TEST_F(MatcherTest, TopOneAgreesWithABruteForceScan) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  // 2001 random 32-value records over the matcher's threads; a threshold of -1e30 makes every
  // record qualify.
  std::vector<std::vector<float>> records(2001, std::vector<float>(32));
  std::vector<std::string> uuids;
  for (size_t r = 0; r < records.size(); ++r) {
    for (float& x : records[r]) x = normal(random);
    uuids.push_back(enroll(records[r], "id" + std::to_string(r)));
  }
  for (int probeIndex = 0; probeIndex < 20; ++probeIndex) {
    std::vector<float> probe(32);
    for (float& x : probe) x = normal(random);
    float best = -1e30f;
    size_t bestIndex = 0;
    for (size_t r = 0; r < records.size(); ++r) {
      float s = 0;
      Matcher::getSimilarity(probe, records[r], s);
      // A strict > keeps the earliest of equal bests, matching the matcher's own rule for ties.
      if (s > best) {
        best = s;
        bestIndex = r;
      }
    }
    Candidate candidate{};
    bool found = false;
    matcher.identifyTopCandidate(faceprint(probe), candidate, found, -1e30f);
    ASSERT_TRUE(found);
    // Exact equality requires the matcher to sum the products in the same order as the
    // three-argument getSimilarity.
    EXPECT_EQ(candidate.similarity, best);
    EXPECT_EQ(candidate.uuid, uuids[bestIndex]);
  }
}

struct TopNCase {
  const char* name;
  std::vector<std::pair<const char*, float>> records;
  // The maximum number of identities in the result.
  unsigned n;
  float threshold;
  // identity and the index of the record whose UUID is expected
  std::vector<std::pair<const char*, size_t>> expected;
};

// Top-N keeps one entry per identity, from its best template (the first of equals), ordered by
// similarity from high to low. A full list evicts its smallest entry, and NaN or sub-threshold
// similarities never enter. In the tie between identities, the later record q comes first.
TEST(MatcherTopN, IdentityRules) {
  const TopNCase cases[] = {
      {"best template per identity, first of equals",
       {{"a", 0.7f}, {"a", 0.9f}, {"a", 0.9f}, {"b", 0.8f}},
       5,
       0.5f,
       {{"a", 1}, {"b", 3}}},
      {"n = 1 keeps the best identity", {{"x", 0.5f}, {"y", 0.6f}, {"z", 0.4f}}, 1, 0.3f, {{"y", 1}}},
      {"equal similarities of two identities", {{"p", 0.75f}, {"q", 0.75f}}, 2, 0.5f, {{"q", 1}, {"p", 0}}},
      {"the smallest entry is evicted",
       {{"a", 0.5f}, {"b", 0.6f}, {"c", 0.7f}, {"d", 0.55f}},
       2,
       0.1f,
       {{"c", 2}, {"b", 1}}},
      {"an identity's better template replaces its entry",
       {{"a", 0.4f}, {"b", 0.6f}, {"a", 0.8f}},
       2,
       0.1f,
       {{"a", 2}, {"b", 1}}},
      {"nothing qualifies with n = 0", {{"a", 0.9f}}, 0, 0.1f, {}},
      {"below the threshold", {{"a", 0.2f}, {"b", 0.29f}}, 3, 0.3f, {}},
      {"a similarity that is not a number never qualifies",
       {{"a", std::numeric_limits<float>::quiet_NaN()},
        {"b", 0.6f},
        {"c", std::numeric_limits<float>::quiet_NaN()}},
       3,
       0.1f,
       {{"b", 1}}},
  };
  for (const TopNCase& c : cases) {
    matcher_test::RecordingLogger log;
    CppMatcher matcher(memoryOptions(), log.logger);
    std::vector<std::string> uuids;
    for (const auto& record : c.records) {
      std::string uuid;
      matcher.enrollIdentity(faceprint(at(record.second)), record.first, uuid);
      uuids.push_back(uuid);
    }
    std::vector<Candidate> candidates;
    bool found = !c.expected.empty();
    matcher.identifyTopCandidates(faceprint(at(1.0f)), candidates, found, c.n, c.threshold);
    EXPECT_EQ(found, !c.expected.empty()) << c.name;
    ASSERT_EQ(candidates.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].identity, c.expected[i].first) << c.name << " entry " << i;
      EXPECT_EQ(candidates[i].uuid, uuids[c.expected[i].second]) << c.name << " entry " << i;
      // The probe {1, 0} against {s, 0} gives exactly s, so reported similarities can be compared
      // with ==.
      EXPECT_EQ(candidates[i].similarity, c.records[c.expected[i].second].second) << c.name;
    }
  }
}

// Top-N sorts by similarity, so the order is read where it shows: among equal templates of
// one identity the first in collection order gives the entry's UUID.
TEST_F(MatcherTest, ChangesKeepTheOrderOfTheRest) {
  std::vector<std::string> kept;
  for (int i = 0; i < 5; ++i) {
    kept.push_back(enroll(at(0.5f), "same"));
    // Each "gone" record (0.6 to 0.8) outscores every "same" record, so the removal must really
    // drop all five.
    enroll(at(0.6f + 0.05f * static_cast<float>(i)), "gone");
  }
  ASSERT_EQ(matcher.removeByIdentity("gone"), Pellucor::SUCCESS);
  // Removing an unknown UUID or identity still returns SUCCESS.
  ASSERT_EQ(matcher.removeByUUID("never-enrolled"), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.removeByIdentity("nobody"), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.removeByUUID(kept[2]), Pellucor::SUCCESS);
  kept.erase(kept.begin() + 2);
  // Four "same" records remain, but top-N returns one entry per identity, so size() is 1.
  ASSERT_EQ(size(), 1u) << "one identity left";
  // Each top-1 entry is the earliest remaining equal template; removing it exposes the next, so
  // the kept UUIDs must come out in enrolment order.
  for (const std::string& next : kept) {
    bool found = false;
    const std::vector<Candidate> candidates = topN(at(1.0f), 1, 0.0f, found);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].uuid, next);
    ASSERT_EQ(matcher.removeByUUID(candidates[0].uuid), Pellucor::SUCCESS);
  }
  EXPECT_EQ(size(), 0u);
}

TEST_F(MatcherTest, RefusesNulBytesInIdentitiesAndUUIDs) {
  const std::string uuid = matcher_test::expectNulTextsRefused(matcher);
  // The record the helper leaves behind is the only one; removing it empties the collection.
  EXPECT_EQ(matcher.removeByUUID(uuid), Pellucor::SUCCESS);
  EXPECT_EQ(size(), 0u);
}

// Enrolment does not merge duplicates: each call creates a record with its own UUID, and removing
// one leaves the other findable.
TEST_F(MatcherTest, SameTemplateTwiceGivesTwoRecords) {
  const std::string a = enroll(at(0.6f), "twin");
  const std::string b = enroll(at(0.6f), "twin");
  EXPECT_NE(a, b);
  ASSERT_EQ(matcher.removeByUUID(a), Pellucor::SUCCESS);
  Candidate candidate{};
  bool found = false;
  matcher.identifyTopCandidate(faceprint(at(1.0f)), candidate, found, 0.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.uuid, b);
}

TEST(MatcherUUID, HasTheCanonicalLowerCaseForm) {
  const std::string uuid = Pellucor::DbManager::generateUUID();
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 form; every other character
    // must be a lowercase hex digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE((uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f')) << uuid;
    }
  }
  EXPECT_NE(uuid, Pellucor::DbManager::generateUUID());
}

// Staged scan over 250 packed values: with the probe's values all 16384, a record value r adds
// r / 65536 to the similarity.
std::vector<float> stagedRecord(const std::vector<std::pair<size_t, std::int16_t>>& runs) {
  std::vector<std::int16_t> values;
  // Each run is a (count, value) pair, appended in order.
  for (const auto& run : runs) values.insert(values.end(), run.first, run.second);
  // Zeros pad the runs to 250 values; pack turns them into 125 float slots.
  values.resize(250, 0);
  return pack(values);
}

// Both matchers are packed and get the same records with qzv4 metadata. Only `staged` (QZV4
// options) uses early stopping, so `plain` shows what a full scan would find.
class StagedScanTest : public ::testing::Test {
 protected:
  StagedScanTest()
      : staged(memoryOptions(true, Pellucor::QZV4), log.logger),
        plain(memoryOptions(true, Pellucor::LITE), log.logger) {}

  void enrollBoth(const std::vector<float>& record, const std::string& identity) {
    std::string uuid;
    ASSERT_EQ(staged.enrollIdentity(faceprint(record, "qzv4", true), identity, uuid), Pellucor::SUCCESS);
    ASSERT_EQ(plain.enrollIdentity(faceprint(record, "qzv4", true), identity, uuid), Pellucor::SUCCESS);
  }
  bool finds(CppMatcher& matcher, float threshold, std::string* identity = nullptr) {
    Candidate candidate{};
    bool found = false;
    // Every probe value is 16384, so with the 2^-30 scale each record value r adds r/65536.
    matcher.identifyTopCandidate(faceprint(pack(std::vector<std::int16_t>(250, 16384)), "qzv4", true),
                                 candidate, found, threshold);
    if (identity != nullptr) *identity = candidate.identity;
    return found;
  }

  matcher_test::RecordingLogger log;
  CppMatcher staged;
  CppMatcher plain;
};

TEST_F(StagedScanTest, DropsARecordWhoseFirstStageFallsBelowTheBound) {
  // First 25 values sum to about -0.05; the whole record is about 0.5.
  enrollBoth(stagedRecord({{1, -3277}, {24, 0}, {225, 160}}), "late-bloomer");
  // -3277/65536 ≈ -0.05 in the first stage is enough for the staged scan to drop a record that
  // plain scanning finds above 0.3.
  EXPECT_FALSE(finds(staged, 0.3f));
  std::string identity;
  EXPECT_TRUE(finds(plain, 0.3f, &identity));
  EXPECT_EQ(identity, "late-bloomer");
}

TEST_F(StagedScanTest, BoundsAreCappedByTheThreshold) {
  // After 100 values the sum is about 0.07, the whole record about 0.2.
  enrollBoth(stagedRecord({{100, 46}, {150, 57}}), "steady");
  // 100·46/65536 ≈ 0.07 and the total 13150/65536 ≈ 0.2007.
  EXPECT_TRUE(finds(staged, 0.05f));   // bounds {-0.049, 0.0249, 0.05, 0.05}
  EXPECT_FALSE(finds(staged, 0.15f));  // dropped after 100 values although 0.2 > 0.15
  EXPECT_TRUE(finds(plain, 0.15f));
}

TEST_F(StagedScanTest, KeepsTheSimilarityOfRecordsThatPassEveryStage) {
  enrollBoth(stagedRecord({{250, 200}}), "strong");
  Candidate fromStaged{}, fromPlain{};
  bool found = false;
  const Faceprint probe = faceprint(pack(std::vector<std::int16_t>(250, 16384)), "qzv4", true);
  staged.identifyTopCandidate(probe, fromStaged, found, 0.3f);
  ASSERT_TRUE(found);
  plain.identifyTopCandidate(probe, fromPlain, found, 0.3f);
  EXPECT_FLOAT_EQ(fromStaged.similarity, fromPlain.similarity);
  // 250·200/65536 ≈ 0.763; the staged scan reports the same full sum as the plain one.
  EXPECT_NEAR(fromStaged.similarity, 250.0 * 200 / 65536, 1e-6);
}

TEST(StagedScan, OtherLengthsFallBackToThePlainScan) {
  matcher_test::RecordingLogger log;
  CppMatcher matcher(memoryOptions(true, Pellucor::QZV4), log.logger);
  std::vector<std::int16_t> record(128, 0);
  record[0] = -20000;  // a first stage this low would be dropped by the staged scan
  for (size_t i = 1; i < record.size(); ++i) record[i] = 600;
  std::string uuid;
  // Staged bounds apply only to 250-value records. This 128-value one sums to about (127·600 -
  // 20000)/65536 ≈ 0.86, above 0.3.
  ASSERT_EQ(matcher.enrollIdentity(faceprint(pack(record), "qzv4", true), "short", uuid), Pellucor::SUCCESS);
  Candidate candidate{};
  bool found = false;
  matcher.identifyTopCandidate(faceprint(pack(std::vector<std::int16_t>(128, 16384)), "qzv4", true),
                               candidate, found, 0.3f);
  EXPECT_TRUE(found);
  EXPECT_EQ(candidate.uuid, uuid);
}

// 200 base records over 64 shared templates, each under its own identity, so top-3 always has
// three entries.
TEST(MatcherConcurrency, SearchesRunWhileOthersEnrolAndRemove) {
  matcher_test::RecordingLogger log;
  CppMatcher matcher(memoryOptions(), log.logger);
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  auto randomTemplate = [&random, &normal] {
    std::vector<float> values(128);
    for (float& x : values) x = normal(random);
    return values;
  };
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(randomTemplate());
  for (int i = 0; i < 200; ++i) {
    std::string uuid;
    matcher.enrollIdentity(faceprint(pool[i % 64]), "base" + std::to_string(i), uuid);
  }

  // Searchers that never pause go on until the writers are done: a waiting writer is let in
  // before further searches, so they cannot hold it off.
  std::atomic<int> searches{0};
  std::atomic<int> writersLeft{2};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // At least 150 rounds each, and more until both writers finish, so searches overlap every
      // write.
      for (int round = 0; round < 150 || writersLeft > 0; ++round) {
        Candidate candidate{};
        bool found = false;
        // `searches` changes under the other threads, so the probe template varies between rounds.
        matcher.identifyTopCandidate(faceprint(pool[(t * 7 + searches) % 64]), candidate, found, -1e30f);
        EXPECT_TRUE(found);
        std::vector<Candidate> candidates;
        matcher.identifyTopCandidates(faceprint(pool[t]), candidates, found, 3, -1e30f);
        EXPECT_EQ(candidates.size(), 3u);
        ++searches;
      }
    });
  }
  std::atomic<int> netEnrolled{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string uuid;
        const std::string identity = "w" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(matcher.enrollIdentity(faceprint(pool[i % 64]), identity, uuid), Pellucor::SUCCESS);
        ++netEnrolled;
        // One in three enrolments is removed by UUID and one in three by identity, so each writer
        // keeps 100 records.
        if (i % 3 == 0) {
          ASSERT_EQ(matcher.removeByUUID(uuid), Pellucor::SUCCESS);
          --netEnrolled;
        } else if (i % 3 == 1) {
          ASSERT_EQ(matcher.removeByIdentity(identity), Pellucor::SUCCESS);
          --netEnrolled;
        }
      }
      --writersLeft;
    });
  }
  // An ASSERT failing inside a thread returns only from that lambda; join still waits for every
  // thread.
  for (std::thread& thread : threads) thread.join();
  // Four searchers times 150 rounds is the minimum.
  EXPECT_GE(searches.load(), 600);

  std::vector<Candidate> all;
  bool found = false;
  // Distinct identities give one candidate per record, so the count is 200 plus what the writers
  // kept.
  matcher.identifyTopCandidates(faceprint(pool[0]), all, found, 1000000, -1e30f);
  EXPECT_EQ(all.size(), 200u + static_cast<size_t>(netEnrolled.load()));
}

// On cores that other processes keep busy, as the screening keeps a camera's, a search stays
// within an order of magnitude of its speed on idle ones: it neither waits for a team's workers
// that get no core nor spins against the work that holds them. (matcher_busy_cores times it.)
TEST(MatcherOnBusyCores, SearchesKeepTheirOrderOfMagnitude) {
  // Bounds are scaled by the emulation slowdown factor; the large size is cut to 4000 under
  // emulation.
  const int slowdown = pellucor_test::emulationSlowdown();
  for (const size_t templates :
       {size_t{70}, pellucor_test::underEmulation() ? size_t{4000} : size_t{20000}}) {
    SCOPED_TRACE(templates);
    matcher_test::RecordingLogger log;
    CppMatcher matcher(memoryOptions(), log.logger);
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    std::vector<float> probe;
    for (size_t t = 0; t < templates; ++t) {
      std::vector<float> values(128);
      for (float& x : values) x = normal(random);
      // The probe is a copy of an enrolled template, so its self-similarity (about 128 for 128
      // standard normals) clears 0.3 and every search finds it.
      if (t == templates / 2) probe = values;
      std::string uuid;
      matcher.enrollIdentity(faceprint(values), "id" + std::to_string(t), uuid);
    }
    const auto medianMilliseconds = [&] {
      std::vector<double> times;
      for (int i = 0; i < 31; ++i) {
        Candidate candidate{};
        bool found = false;
        const auto start = std::chrono::steady_clock::now();
        matcher.identifyTopCandidate(faceprint(probe), candidate, found, 0.3f);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(found);
      }
      // nth_element puts the 16th-smallest of 31 times at index 15, which is the median without a
      // full sort.
      std::nth_element(times.begin(), times.begin() + 15, times.end());
      return times[15];
    };
    const double idle = medianMilliseconds();
    double busy = 0;
    {
      // The load lasts only for this block, so it is stopped before the next size is timed idle.
      matcher_test::BusyCores load;
      busy = medianMilliseconds();
    }
    std::printf("%zu templates: median %.3f ms idle, %.3f ms on busy cores\n", templates, idle, busy);
    // A small collection is scanned by the caller alone: no team to wait for at all. A large
    // one may wait for a part that a worker began before it lost its core.
    if (templates < 1000) {
      EXPECT_LT(busy, 1.0 * slowdown);
    }
    // Busy time may be up to twenty times idle, plus one millisecond per unit of slowdown for
    // small collections whose idle time is near zero.
    EXPECT_LT(busy, 20 * idle + 1.0 * slowdown);
  }
}

}  // namespace
