// The collection store over one SQLite database file: per collection N a template table N and
// a metadata table N_metadata.
#ifndef PELLUCOR_MATCHER_SQLITEDBMANAGER_H_
#define PELLUCOR_MATCHER_SQLITEDBMANAGER_H_

#include <string>
#include <vector>

#include "matcher/dbManager.h"

struct sqlite3;

namespace Pellucor {

class SqliteDbManager : public DbManager {
 public:
  // How long a statement waits for another connection (another process on the same file)
  // to release the database's lock.
  static constexpr int kBusyWaitMilliseconds = 5000;

  explicit SqliteDbManager(const std::shared_ptr<spdlog::logger>& logger);
  ~SqliteDbManager() override;

  bool createConnection(const std::string& path) override;
  bool createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                            const std::string& name) override;
  // `uuid` receives a fresh UUID whether or not the row is inserted.
  bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
  bool removeByUUID(const std::string& uuid) override;
  bool removeByIdentity(const std::string& identity) override;
  bool writeCollectionMetadata(const CollectionMetadata& metadata) override;
  bool isInitialized() override;

  bool doesCollectionExist(const std::string& table);
  bool createCollectionTable(const std::string& table);
  bool createCollectionMetaTable(const std::string& table);
  // Every readable row is appended; false when some row is not a template (not a blob, or a
  // length that is not a multiple of 4), each such row logged at error level.
  bool loadCollectionData(std::vector<Record>& collection);
  // The last metadata row wins; with no row the metadata stays as passed in. False, logged,
  // for stored model options other than the two.
  bool loadCollectionMetadata(CollectionMetadata& metadata);

 private:
  // Whichever of the current collection's two tables is missing, both in one transaction.
  bool createMissingTables();

  std::string collectionName;
  std::string metadataTableName;
  sqlite3* db;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_SQLITEDBMANAGER_H_
