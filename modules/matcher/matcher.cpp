/*
 * Builds the collection store that the configured kind names and keeps the loaded collection's
 * metadata, which the first template fixes and every later one must match.
 * checkTemplateHomogeneity reads that metadata under the shared side of `mutex` and takes the
 * exclusive side only to set it through updateCollectionMetadata. The static getSimilarity
 * overloads score two templates by a dot product.
 */
#include "matcher/matcher.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "matcher/memory_only.h"
#include "matcher/postgresDbManager.h"
#include "matcher/similarity.h"
#include "matcher/sqliteDbManager.h"

namespace Pellucor {

Matcher::Matcher(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger)
    : options(options), logger(logger) {
  switch (options.databaseManagementSystem) {
    case SQLITE:
      dbManager = std::make_unique<SqliteDbManager>(this->logger);
      break;
    case POSTGRESQL:
      dbManager = std::make_unique<PostgresDbManager>(this->logger);
      // Only this store is given the matcher, so that it can apply other processes' changes to the
      // in-memory collection.
      dbManager->registerMatcher(this);
      break;
    case MEMORY_ONLY:
      dbManager = std::make_unique<MemoryOnly>(this->logger);
      break;
    default:
      throw std::invalid_argument("Unsupported database management system");
  }
}

// Members are destroyed in reverse order of declaration, so without this reset `logger` would go
// before the store that still uses it.
Matcher::~Matcher() { dbManager.reset(); }

void Matcher::updateCollectionMetadata(DbManager::CollectionMetadata& metadata) {
  // Runs before the move below, so the store still receives the model name; afterwards the
  // caller's `modelName` is moved-from.
  if (!refusingChanges) dbManager->writeCollectionMetadata(metadata);
  collectionMetadata.templateSize = metadata.templateSize;
  collectionMetadata.modelName = std::move(metadata.modelName);
  collectionMetadata.modelOptions = metadata.modelOptions;
}

void Matcher::checkTemplateHomogeneity(const Faceprint& faceprint) {
  const size_t size = faceprint.featureVector.size();
  std::string message;
  {
    std::shared_lock<WriterPreferringSharedMutex> shared(mutex);
    if (collectionMetadata.templateSize == 0) {
      // A shared lock cannot be upgraded in place, so another caller may set the metadata in this
      // gap, hence the second test.
      shared.unlock();
      std::unique_lock<WriterPreferringSharedMutex> exclusive(mutex);
      if (collectionMetadata.templateSize == 0) {
        DbManager::CollectionMetadata metadata{size, faceprint.modelName, faceprint.modelOptions};
        updateCollectionMetadata(metadata);
        return;
      }
      // The metadata was set first by another caller, so this faceprint is compared like any later
      // one.
      exclusive.unlock();
      shared.lock();
    }
    // Of the options, only matchSpeedOpt is compared. With 512 fixed by the first template, a
    // 256-float faceprint throws.
    if (size == collectionMetadata.templateSize &&
        faceprint.modelOptions.matchSpeedOpt == collectionMetadata.modelOptions.matchSpeedOpt &&
        faceprint.modelName == collectionMetadata.modelName) {
      return;
    }
    message = "[Error] Faceprint metadata does not match metadata in collection\n";
    message += "[Got] Size: " + std::to_string(size) + ", Model Name: " + faceprint.modelName +
               ", Model Options: " + DbManager::stringifyModelOptions(faceprint.modelOptions) + "\n";
    message += "[Expected] Size: " + std::to_string(collectionMetadata.templateSize) +
               ", Model Name: " + collectionMetadata.modelName +
               ", Model Options: " + DbManager::stringifyModelOptions(collectionMetadata.modelOptions);
  }
  throw std::runtime_error(message);
}

ErrorCode Matcher::getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                 bool quantized) {
  if (a.size() != b.size()) return OPERATION_FAILED;
  return quantized ? getSimilarityQuantized(a, b, similarity) : getSimilarity(a, b, similarity);
}

ErrorCode Matcher::getSimilarity(const std::vector<float>& a, const std::vector<float>& b,
                                 float& similarity) {
  // Over the first template's length, never past the end of a shorter second one.
  similarity = similarity::dot<float>(a.data(), b.data(), 0, std::min(a.size(), b.size()));
  return SUCCESS;
}

ErrorCode Matcher::getSimilarityQuantized(const std::vector<float>& a, const std::vector<float>& b,
                                          float& similarity) {
  // Each float slot holds two packed values, so two 256-float templates are read as 512 values.
  similarity =
      similarity::dot<similarity::PackedValue>(a.data(), b.data(), 0, 2 * std::min(a.size(), b.size()));
  return SUCCESS;
}

}  // namespace Pellucor
