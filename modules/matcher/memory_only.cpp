#include "matcher/memory_only.h"

namespace Pellucor {

MemoryOnly::MemoryOnly(const std::shared_ptr<spdlog::logger>& logger) : DbManager(logger) {}

bool MemoryOnly::createConnection(const std::string& /*target*/) { return true; }

bool MemoryOnly::createLoadCollection(std::vector<Record>& /*collection*/,
                                      CollectionMetadata& /*metadata*/,
                                      const std::string& /*collectionName*/) {
  return true;
}

bool MemoryOnly::enrollIdentity(const Faceprint& /*faceprint*/, const std::string& /*identity*/,
                                std::string& uuid) {
  uuid = generateUUID();
  return true;
}

bool MemoryOnly::removeByUUID(const std::string& /*uuid*/) { return true; }

bool MemoryOnly::removeByIdentity(const std::string& /*identity*/) { return true; }

bool MemoryOnly::writeCollectionMetadata(const CollectionMetadata& /*metadata*/) { return true; }

bool MemoryOnly::isInitialized() { return true; }

}  // namespace Pellucor
