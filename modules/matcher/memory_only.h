// The collection store that persists nothing: the collection lives only in the matcher's memory.
#ifndef PELLUCOR_MATCHER_MEMORY_ONLY_H_
#define PELLUCOR_MATCHER_MEMORY_ONLY_H_

#include "matcher/dbManager.h"

namespace Pellucor {

class MemoryOnly : public DbManager {
 public:
  explicit MemoryOnly(const std::shared_ptr<spdlog::logger>& logger);
  ~MemoryOnly() override = default;

  bool createConnection(const std::string& target) override;
  // Leaves the collection empty and the metadata as the caller passed it.
  bool createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                            const std::string& collectionName) override;
  bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
  bool removeByUUID(const std::string& uuid) override;
  bool removeByIdentity(const std::string& identity) override;
  bool writeCollectionMetadata(const CollectionMetadata& metadata) override;
  bool isInitialized() override;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_MEMORY_ONLY_H_
