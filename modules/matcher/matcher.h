// The SDK's interface to template matching: owns the collection store, the loaded collection's
// metadata and the lock over the in-memory collection, and compares two templates.
#ifndef PELLUCOR_MATCHER_MATCHER_H_
#define PELLUCOR_MATCHER_MATCHER_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "matcher/dbManager.h"
#include "matcher/writerPreferringSharedMutex.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class Matcher {
 public:
  // Throws std::invalid_argument for an unsupported store kind.
  Matcher(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  virtual ~Matcher();

  virtual ErrorCode createDatabaseConnection(const std::string& target) = 0;
  virtual ErrorCode createLoadCollection(const std::string& name) = 0;
  virtual ErrorCode removeByIdentity(const std::string& identity) = 0;
  virtual ErrorCode removeByUUID(const std::string& uuid) = 0;
  virtual ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                   std::string& uuid) = 0;
  virtual ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                         float threshold) = 0;
  virtual ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates,
                                          bool& found, unsigned int n, float threshold) = 0;

  // Persists the metadata (result ignored; not while the collection refuses changes) and takes
  // it over. Caller holds `mutex` exclusively.
  void updateCollectionMetadata(DbManager::CollectionMetadata& metadata);
  // The first template fixes the collection's metadata; later ones must match it, else
  // std::runtime_error.
  void checkTemplateHomogeneity(const Faceprint& faceprint);

  // OPERATION_FAILED when the lengths differ; `quantized` reads packed 16-bit values.
  static ErrorCode getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                 bool quantized);
  static ErrorCode getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity);
  static ErrorCode getSimilarityQuantized(const std::vector<float>& a, const std::vector<float>& b,
                                          float& similarity);

 protected:
  std::unique_ptr<DbManager> dbManager;
  ConfigurationOptions options;
  DbManager::CollectionMetadata collectionMetadata;
  // Shared by searches, exclusive for changes; a waiting change is let in before further
  // searches, so that changes are not held up however many searches overlap.
  WriterPreferringSharedMutex mutex;
  // The last load of a collection failed: what the store holds is not what memory holds, so
  // nothing is written until a load succeeds. Guarded by `mutex`.
  bool refusingChanges = false;
  // The store refers to this member, so the destructor deletes the store explicitly first.
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_MATCHER_H_
