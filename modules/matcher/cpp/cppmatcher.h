// The matcher that keeps the collection in memory and searches it on a team of threads; one
// instance serves the whole process.
#ifndef PELLUCOR_MATCHER_CPP_CPPMATCHER_H_
#define PELLUCOR_MATCHER_CPP_CPPMATCHER_H_

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "matcher/matcher.h"

namespace Pellucor {

class CppMatcher : public Matcher {
 public:
  // One entry of the top-N search.
  struct SearchCandidate {
    SearchCandidate(float similarity, const std::string& identity, const std::string& uuid)
        : similarity(similarity), identity(identity), uuid(uuid) {}

    float similarity;
    std::string identity;
    std::string uuid;
  };

  // Built on the first call from that call's arguments; later calls ignore theirs.
  static CppMatcher* getInstance(const ConfigurationOptions& options,
                                 const std::shared_ptr<spdlog::logger>& logger);

  CppMatcher(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger);
  ~CppMatcher() override;

  ErrorCode createDatabaseConnection(const std::string& target) override;
  ErrorCode createLoadCollection(const std::string& name) override;
  ErrorCode removeByIdentity(const std::string& identity) override;
  ErrorCode removeByUUID(const std::string& uuid) override;
  ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                           std::string& uuid) override;
  ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                 float threshold) override;
  ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                  unsigned int n, float threshold) override;

  bool isQuantized() const { return quantized; }
  bool usesEarlyStopping() const { return earlyStopping; }
  size_t getThreadCount() const { return threadCount; }

 private:
  // The change notifications of the PostgreSQL store edit the collection under `mutex`.
  friend class PostgresDbManager;
  friend struct MatcherTestAccess;

  struct BestMatch {
    float similarity;
    int index;
  };

  // Erase every record with that UUID / identity, keeping the order of the others.
  void removeByUUIDImpl(const std::string& uuid);
  void removeByIdentityImpl(const std::string& identity);
  // Removes every record whose UUID is among `uuids`, in one pass.
  void removeUUIDs(const std::unordered_set<std::string>& uuids);
  // Removes the records of `identity` whose UUIDs are not `kept`.
  void removeIdentityExcept(const std::string& identity, const std::set<std::string>& kept);
  void appendRecord(std::vector<float> featureVector, std::string identity, std::string uuid);
  // Erases the records `doomed` picks in one pass, keeping the order of the rest.
  template <typename Doomed>
  void eraseRecords(Doomed doomed);
  void clearCollection();
  void resetCollection();
  // Moves a loaded collection in under `mutex` and tells the store it is in force; changes are
  // refused from then on unless it `loaded` completely.
  void installCollection(std::vector<DbManager::Record>& records, DbManager::CollectionMetadata& metadata,
                         bool loaded);
  // True, with a warning, while the last load failed; caller holds `mutex`.
  bool changeRefused() const;
  // Puts a freshly loaded collection in force and hands the previous one back in `records`;
  // caller holds `mutex` exclusively.
  void replaceCollection(std::vector<DbManager::Record>& records, DbManager::CollectionMetadata& metadata);
  bool holdsUUID(const std::string& uuid) const;

  // Parallel top-1 scans of a probe of `slots` float slots whose elements are of type T;
  // caller holds `mutex` shared.
  template <typename T>
  void searchCollection(const float* probe, size_t slots, BestMatch& best) const;
  template <typename T>
  void searchCollectionEarlyStopping(const float* probe, size_t slots, const float* bounds,
                                     BestMatch& best) const;
  // Splits the records of `slots` slots into one block per thread; score(record, s) sets a
  // record's similarity s, or returns false to pass the record over.
  template <typename Score>
  void scanCollection(size_t slots, BestMatch& best, Score score) const;
  template <typename T>
  void identifyTopCandidatesImpl(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                 unsigned int n, float threshold);

  std::vector<DbManager::Record> collection;
  // The UUID of every record of `collection`, once per record: whether a UUID is held costs
  // no pass over the collection. Changed with `collection`, under `mutex`.
  std::unordered_multiset<std::string> heldUUIDs;
  bool earlyStopping;
  bool quantized;
  float earlyStoppingThresholds[4];
  size_t threadCount;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_CPP_CPPMATCHER_H_
