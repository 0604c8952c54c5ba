#include "matcher/memory_only.h"

namespace Pellucor {

MemoryOnly::MemoryOnly(const std::shared_ptr<spdlog::logger>& logger) : DbManager(logger) {}

bool MemoryOnly::createConnection(const std::string& /*target*/) { return true; }

bool MemoryOnly::createLoadCollection(std::vector<Record>& /*collection*/, CollectionMetadata& /*metadata*/,
                                      const std::string& /*collectionName*/) {
  return true;
}

// The identity rule is every store's, so that a collection behaves the same whatever keeps it;
// this store stays silent about it, as it does about everything.
bool MemoryOnly::enrollIdentity(const Faceprint& /*faceprint*/, const std::string& identity,
                                std::string& uuid) {
  uuid = generateUUID();
  return !containsNulByte(identity);
}

bool MemoryOnly::removeByUUID(const std::string& uuid) { return !containsNulByte(uuid); }

bool MemoryOnly::removeByIdentity(const std::string& identity) { return !containsNulByte(identity); }

bool MemoryOnly::writeCollectionMetadata(const CollectionMetadata& /*metadata*/) { return true; }

bool MemoryOnly::isInitialized() { return true; }

}  // namespace Pellucor
