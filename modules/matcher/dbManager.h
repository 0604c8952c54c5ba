// The collection store interface: one object holds the connection to one database and works on
// one named collection in it. The class also carries the faceprint JSON form and the model-option
// text used by the collection metadata.
// Not the application's settings store `DbManager` (app/settings/dbManager.h), which shares the name.
#ifndef PELLUCOR_MATCHER_DBMANAGER_H_
#define PELLUCOR_MATCHER_DBMANAGER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "qz_sdk_types.h"

namespace Pellucor {

class Matcher;

class DbManager {
 public:
  // One template of the in-memory collection.
  struct Record {
    Record(const std::vector<float>& featureVector, const std::string& identity, const std::string& uuid)
        : featureVector(featureVector), identity(identity), uuid(uuid) {}

    std::vector<float> featureVector;
    std::string identity;
    std::string uuid;
  };

  // What every template of one collection agrees on. templateSize 0: nothing fixed yet.
  struct CollectionMetadata {
    size_t templateSize = 0;
    std::string modelName;
    ModelOptions modelOptions;
  };

  explicit DbManager(const std::shared_ptr<spdlog::logger>& logger) : logger(logger) {}
  DbManager(const DbManager&) = delete;
  DbManager& operator=(const DbManager&) = delete;
  virtual ~DbManager() = default;

  virtual bool createConnection(const std::string& target) = 0;
  // Appends the stored templates to the (emptied) collection and fills the metadata, or creates
  // the collection and resets the metadata when it does not exist yet.
  virtual bool createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                                    const std::string& collectionName) = 0;
  virtual bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) = 0;
  virtual bool removeByUUID(const std::string& uuid) = 0;
  virtual bool removeByIdentity(const std::string& identity) = 0;
  virtual bool writeCollectionMetadata(const CollectionMetadata& metadata) = 0;
  virtual bool isInitialized() = 0;
  virtual void registerMatcher(Matcher* matcher);
  // The matcher has moved in the records of the last createLoadCollection; the base does
  // nothing.
  virtual void collectionInstalled();

  // A fresh random UUID in lower-case text form (36 characters).
  static std::string generateUUID();

  // Identities and UUIDs are compared byte by byte in memory; a database that cuts a text at a
  // NUL byte would store and match another one, so every store refuses such texts.
  static bool containsNulByte(const std::string& text);

  // The faceprint JSON form. Packed templates (matchSpeedOpt) carry their 16-bit values as
  // JSON integers, two per slot, so that every template round-trips exactly.
  static std::string faceprintToJson(const Faceprint& faceprint);
  // OPERATION_FAILED, the template untouched, for a missing key and for a number beyond
  // float range among float values.
  static ErrorCode jsonToFaceprint(const std::string& text, Faceprint& faceprint);
  static std::string stringifyModelOptions(const ModelOptions& options);
  // Throws std::runtime_error for any text but "none" and "matchSpeedOpt".
  static ModelOptions destringifyModelOptions(const std::string& text);

 protected:
  // containsNulByte, with a warning naming `what` when it refuses.
  bool refusesNulByte(const char* what, const std::string& text) const;

  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_DBMANAGER_H_
