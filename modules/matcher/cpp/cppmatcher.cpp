#include "matcher/cpp/cppmatcher.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "matcher/cpp/scanTeam.h"
#include "matcher/similarity.h"
#include "matcher/testHook.h"

namespace Pellucor {

namespace {

using similarity::PackedValue;

// Elements per float slot: one float or two packed 16-bit values.
template <typename T>
constexpr size_t kElementsPerSlot = sizeof(float) / sizeof(T);

// The top-N set keeps one entry per identity; entries of equal similarity stay distinct by
// identity, and among those the lexicographically smallest identity is evicted first.
struct BySimilarityThenIdentity {
  bool operator()(const CppMatcher::SearchCandidate& a, const CppMatcher::SearchCandidate& b) const {
    if (a.similarity != b.similarity) return a.similarity < b.similarity;
    return a.identity < b.identity;
  }
};

constexpr size_t kStagedElements = 250;

// Float slots below which a top-1 scan runs on the calling thread: about 2,000 templates of
// 128 slots, a scan of some tenths of a millisecond, less than waking workers costs on a busy
// machine.
constexpr size_t kSlotsForATeam = size_t{1} << 18;
constexpr size_t kPartsPerThread = 4;

}  // namespace

CppMatcher* CppMatcher::getInstance(const ConfigurationOptions& options,
                                    const std::shared_ptr<spdlog::logger>& logger) {
  static CppMatcher instance(options, logger);
  return &instance;
}

CppMatcher::CppMatcher(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger)
    : Matcher(options, logger),
      earlyStopping(false),
      quantized(false),
      earlyStoppingThresholds{-0.049f, 0.0249f, 0.1f, 0.2f},
      threadCount(std::min<size_t>(6, std::thread::hardware_concurrency())) {
  if (options.matchSpeedOpt) {
    quantized = true;
    earlyStopping = options.recognitionModel == QZV4;
  }
}

CppMatcher::~CppMatcher() {
  // A store's notification thread edits the collection, so it ends before the collection does.
  dbManager.reset();
}

ErrorCode CppMatcher::createDatabaseConnection(const std::string& target) {
  // Emptied only once the store has ended the previous connection's notification thread,
  // which a poll in progress or a reload would otherwise refill from the previous database. A
  // refused switch that leaves the previous connection in place leaves its collection too:
  // that connection's handler keeps the two in step.
  bool connected = false;
  try {
    connected = dbManager->createConnection(target);
  } catch (...) {
    if (!dbManager->isInitialized()) resetCollection();
    throw;
  }
  if (connected || !dbManager->isInitialized()) resetCollection();
  return connected ? SUCCESS : DATABASE_CONNECTION_FAILED;
}

void CppMatcher::resetCollection() {
  std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
  clearCollection();
  collectionMetadata = DbManager::CollectionMetadata();
}

ErrorCode CppMatcher::createLoadCollection(const std::string& name) {
  DbManager::CollectionMetadata metadata;
  const bool connected = dbManager->isInitialized();
  {
    std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
    clearCollection();
    metadata = collectionMetadata;
    refusingChanges = !connected;
  }
  if (!connected) {
    logger->warn(
        "Database has not been initialized. Be sure to call createDatabaseConnection before "
        "calling createLoadCollection.");
    return COLLECTION_LOAD_FAILED;
  }
  // Loaded aside and moved in at once, so a search sees the old or the new collection. The
  // store applies changes made elsewhere only once the loaded records are in force.
  std::vector<DbManager::Record> records;
  bool loaded = false;
  try {
    loaded = dbManager->createLoadCollection(records, metadata, name);
  } catch (...) {
    installCollection(records, metadata, false);
    throw;
  }
  testHook::reach(testHook::Point::loadReturned, this);
  installCollection(records, metadata, loaded);
  if (!loaded) {
    logger->error(
        "Collection {} did not load completely; enrolments and removals are refused "
        "until it is loaded again",
        name);
  }
  return loaded ? SUCCESS : COLLECTION_LOAD_FAILED;
}

void CppMatcher::installCollection(std::vector<DbManager::Record>& records,
                                   DbManager::CollectionMetadata& metadata, bool loaded) {
  {
    std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
    replaceCollection(records, metadata);
    refusingChanges = !loaded;
  }
  dbManager->collectionInstalled();
}

bool CppMatcher::changeRefused() const {
  if (!refusingChanges) return false;
  logger->warn("Change refused: the collection failed to load; load it again first");
  return true;
}

void CppMatcher::replaceCollection(std::vector<DbManager::Record>& records,
                                   DbManager::CollectionMetadata& metadata) {
  // Swapped, so that the caller frees the previous records after releasing the lock.
  collection.swap(records);
  std::swap(collectionMetadata, metadata);
  heldUUIDs.clear();
  heldUUIDs.reserve(collection.size());
  for (const DbManager::Record& record : collection) heldUUIDs.insert(record.uuid);
  if (collectionMetadata.templateSize == 0) return;
  const size_t expected = collectionMetadata.templateSize;
  const auto misfits = std::count_if(
      collection.begin(), collection.end(),
      [expected](const DbManager::Record& record) { return record.featureVector.size() != expected; });
  if (misfits > 0) {
    logger->warn(
        "{} stored templates do not have the collection's size of {} slots; searches "
        "skip them",
        misfits, expected);
  }
}

bool CppMatcher::holdsUUID(const std::string& uuid) const { return heldUUIDs.count(uuid) > 0; }

void CppMatcher::clearCollection() {
  collection.clear();
  heldUUIDs.clear();
}

void CppMatcher::appendRecord(std::vector<float> featureVector, std::string identity, std::string uuid) {
  heldUUIDs.insert(uuid);
  collection.emplace_back(std::move(featureVector), std::move(identity), std::move(uuid));
}

template <typename Doomed>
void CppMatcher::eraseRecords(Doomed doomed) {
  collection.erase(std::remove_if(collection.begin(), collection.end(),
                                  [this, &doomed](const DbManager::Record& record) {
                                    if (!doomed(record)) return false;
                                    const auto held = heldUUIDs.find(record.uuid);
                                    if (held != heldUUIDs.end()) heldUUIDs.erase(held);
                                    return true;
                                  }),
                   collection.end());
}

void CppMatcher::removeUUIDs(const std::unordered_set<std::string>& uuids) {
  if (uuids.empty()) return;
  eraseRecords([&uuids](const DbManager::Record& record) { return uuids.count(record.uuid) > 0; });
}

void CppMatcher::removeIdentityExcept(const std::string& identity, const std::set<std::string>& kept) {
  eraseRecords([&](const DbManager::Record& record) {
    return record.identity == identity && kept.count(record.uuid) == 0;
  });
}

ErrorCode CppMatcher::removeByIdentity(const std::string& identity) {
  std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
  if (changeRefused()) return OPERATION_FAILED;
  if (!dbManager->removeByIdentity(identity)) return OPERATION_FAILED;
  removeByIdentityImpl(identity);
  return SUCCESS;
}

ErrorCode CppMatcher::removeByUUID(const std::string& uuid) {
  std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
  if (changeRefused()) return OPERATION_FAILED;
  if (!dbManager->removeByUUID(uuid)) return OPERATION_FAILED;
  removeByUUIDImpl(uuid);
  return SUCCESS;
}

void CppMatcher::removeByUUIDImpl(const std::string& uuid) {
  // Most removals announced by other processes name no record held here, or one: the index
  // spares the pass over the collection for the first.
  if (!holdsUUID(uuid)) return;
  eraseRecords([&uuid](const DbManager::Record& record) { return record.uuid == uuid; });
}

void CppMatcher::removeByIdentityImpl(const std::string& identity) {
  eraseRecords([&identity](const DbManager::Record& record) { return record.identity == identity; });
}

ErrorCode CppMatcher::enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                     std::string& uuid) {
  // Every store refuses such an identity; the collection's kind of template must not be
  // fixed by an enrolment that changes nothing else.
  {
    std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
    if (changeRefused()) return ENROLLMENT_FAILED;
  }
  if (!DbManager::containsNulByte(identity)) checkTemplateHomogeneity(faceprint);
  std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
  if (changeRefused()) return ENROLLMENT_FAILED;
  if (!dbManager->enrollIdentity(faceprint, identity, uuid)) return ENROLLMENT_FAILED;
  appendRecord(faceprint.featureVector, identity, uuid);
  return SUCCESS;
}

template <typename Score>
void CppMatcher::scanCollection(size_t slots, BestMatch& best, Score score) const {
  const size_t count = collection.size();
  const DbManager::Record* records = collection.data();
  const BestMatch initial = best;
  // The best record of [begin, end), the earliest of equal similarities.
  const auto scanRange = [&](size_t begin, size_t end) {
    BestMatch local = initial;
    for (size_t i = begin; i < end; ++i) {
      const std::vector<float>& values = records[i].featureVector;
      if (values.size() != slots) continue;
      float s;
      if (!score(values.data(), s)) continue;
      if (s > local.similarity) local = BestMatch{s, static_cast<int>(i)};
    }
    return local;
  };
  // A scan this small ends before a worker could be woken: the caller does it alone.
  const size_t team =
      threadCount > 0 ? threadCount : std::max<size_t>(1, std::thread::hardware_concurrency());
  if (count * slots < kSlotsForATeam || team == 1) {
    best = scanRange(0, count);
    return;
  }
  // A few contiguous parts per thread, so that the parts of a worker that gets no core are
  // taken over by the others. Merged so that the earliest of equal best records wins, as in
  // one pass over the whole collection.
  const size_t parts = std::min(team * kPartsPerThread, count);
  std::mutex merging;
  ScanTeam::shared(team - 1).run(parts, [&](size_t part) {
    const BestMatch local = scanRange(count * part / parts, count * (part + 1) / parts);
    if (local.index < 0) return;
    std::lock_guard<std::mutex> lock(merging);
    if (local.similarity > best.similarity ||
        (local.similarity == best.similarity && best.index >= 0 && local.index < best.index)) {
      best = local;
    }
  });
}

template <typename T>
void CppMatcher::searchCollection(const float* probe, size_t slots, BestMatch& best) const {
  const size_t elements = slots * kElementsPerSlot<T>;
  scanCollection(slots, best, [probe, elements](const float* record, float& s) {
    s = similarity::dot<T>(probe, record, 0, elements);
    return true;
  });
}

template <typename T>
void CppMatcher::searchCollectionEarlyStopping(const float* probe, size_t slots, const float* bounds,
                                               BestMatch& best) const {
  scanCollection(slots, best, [probe, bounds](const float* record, float& sum) {
    sum = similarity::dot<T>(probe, record, 0, 25);
    if (sum < bounds[0]) return false;
    sum += similarity::dot<T>(probe, record, 25, 50);
    if (sum < bounds[1]) return false;
    sum += similarity::dot<T>(probe, record, 50, 100);
    if (sum < bounds[2]) return false;
    sum += similarity::dot<T>(probe, record, 100, 125);
    if (sum < bounds[3]) return false;
    sum += similarity::dot<T>(probe, record, 125, 250);
    return true;
  });
}

ErrorCode CppMatcher::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                           float threshold) {
  checkTemplateHomogeneity(probe);
  candidate.similarity = threshold;
  BestMatch best{threshold, -1};
  float bounds[4];
  for (int k = 0; k < 4; ++k) bounds[k] = std::min(earlyStoppingThresholds[k], threshold);

  std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
  const size_t slots = probe.featureVector.size();
  const float* values = probe.featureVector.data();
  if (quantized) {
    // The staged scan is made for exactly 250 elements; any other length is scanned plainly.
    if (earlyStopping && slots * kElementsPerSlot<PackedValue> == kStagedElements) {
      searchCollectionEarlyStopping<PackedValue>(values, slots, bounds, best);
    } else {
      searchCollection<PackedValue>(values, slots, best);
    }
  } else {
    if (earlyStopping && slots == kStagedElements) {
      searchCollectionEarlyStopping<float>(values, slots, bounds, best);
    } else {
      searchCollection<float>(values, slots, best);
    }
  }
  if (best.index < 0) {
    found = false;
    return SUCCESS;
  }
  const DbManager::Record& record = collection[static_cast<size_t>(best.index)];
  candidate.similarity = best.similarity;
  candidate.identity = record.identity;
  candidate.uuid = record.uuid;
  found = true;
  return SUCCESS;
}

ErrorCode CppMatcher::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates,
                                            bool& found, unsigned int n, float threshold) {
  if (quantized) {
    identifyTopCandidatesImpl<PackedValue>(probe, candidates, found, n, threshold);
  } else {
    identifyTopCandidatesImpl<float>(probe, candidates, found, n, threshold);
  }
  return SUCCESS;
}

template <typename T>
void CppMatcher::identifyTopCandidatesImpl(const Faceprint& probe, std::vector<Candidate>& candidates,
                                           bool& found, unsigned int n, float threshold) {
  checkTemplateHomogeneity(probe);
  std::set<SearchCandidate, BySimilarityThenIdentity> best;
  std::map<std::string, std::pair<float, std::string>> byIdentity;
  {
    std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
    const size_t slots = probe.featureVector.size();
    const size_t elements = slots * kElementsPerSlot<T>;
    const float* values = probe.featureVector.data();
    for (const DbManager::Record& record : collection) {
      if (record.featureVector.size() != slots) continue;
      const float s = similarity::dot<T>(values, record.featureVector.data(), 0, elements);
      // Not "s < threshold": a similarity that is not a number never qualifies, and must not
      // reach the ordered set, whose ordering it would break.
      if (!(s >= threshold)) continue;
      const auto known = byIdentity.find(record.identity);
      if (known != byIdentity.end()) {
        if (s <= known->second.first) continue;
        best.erase(SearchCandidate(known->second.first, record.identity, known->second.second));
        best.emplace(s, record.identity, record.uuid);
        known->second = std::make_pair(s, record.uuid);
        continue;
      }
      if (best.size() < n) {
        best.emplace(s, record.identity, record.uuid);
        byIdentity.emplace(record.identity, std::make_pair(s, record.uuid));
      } else if (!best.empty() && s > best.begin()->similarity) {
        byIdentity.erase(best.begin()->identity);
        best.erase(best.begin());
        best.emplace(s, record.identity, record.uuid);
        byIdentity.emplace(record.identity, std::make_pair(s, record.uuid));
      }
    }
  }
  found = !best.empty();
  if (!found) return;
  candidates.reserve(candidates.size() + best.size());
  for (auto entry = best.rbegin(); entry != best.rend(); ++entry) {
    Candidate candidate;
    candidate.similarity = entry->similarity;
    candidate.matchProbability = 0.0f;
    candidate.identity = entry->identity;
    candidate.uuid = entry->uuid;
    candidates.push_back(std::move(candidate));
  }
}

}  // namespace Pellucor
