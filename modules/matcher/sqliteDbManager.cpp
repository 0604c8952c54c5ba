#include "matcher/sqliteDbManager.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "matcher/sqlIdentifier.h"
#include "matcher/testHook.h"

namespace Pellucor {

namespace {

// Finalizes on every path out, exceptions included; remembers the finalization's result.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& text) {
    prepared = db != nullptr && sqlite3_prepare(db, text.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
               statement != nullptr;
  }
  ~Statement() { finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return prepared; }
  sqlite3_stmt* get() const { return statement; }

  // SQLITE_OK unless the statement's last step failed.
  int finalize() {
    if (statement == nullptr) return finalized;
    finalized = sqlite3_finalize(statement);
    statement = nullptr;
    return finalized;
  }

  // The strings bound here must outlive the statement: nothing is copied.
  bool bindText(int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
  }

 private:
  sqlite3_stmt* statement = nullptr;
  bool prepared = false;
  int finalized = SQLITE_OK;
};

// A change succeeds when one step is done and the finalization reports no error.
bool runChange(Statement& statement) {
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return false;
  return statement.finalize() == SQLITE_OK;
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// The template bytes of a row, or false with what is wrong with them: only a blob of whole
// 4-byte slots is a template this store wrote.
bool columnTemplate(sqlite3_stmt* statement, int column, std::vector<float>& values, std::string& problem) {
  if (sqlite3_column_type(statement, column) != SQLITE_BLOB) {
    problem = "it is not stored as bytes";
    return false;
  }
  const void* bytes = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (length % 4 != 0) {
    problem = "template is of unexpected size " + std::to_string(length) + " bytes";
    return false;
  }
  values.assign(static_cast<size_t>(length) / 4, 0.0f);
  if (length > 0) std::memcpy(values.data(), bytes, static_cast<size_t>(length));
  return true;
}

std::string createTemplateTableText(const std::string& table, bool unlessPresent = false) {
  return std::string("CREATE TABLE ") + (unlessPresent ? "IF NOT EXISTS " : "") + quoteIdentifier(table) +
         " (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT NULL, sdk_version "
         "TEXT NOT NULL, template BLOB NOT NULL)";
}

std::string createMetadataTableText(const std::string& table, bool unlessPresent = false) {
  return std::string("CREATE TABLE ") + (unlessPresent ? "IF NOT EXISTS " : "") + quoteIdentifier(table) +
         " (id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, model_name TEXT NOT NULL, "
         "model_options TEXT NOT NULL)";
}

}  // namespace

SqliteDbManager::SqliteDbManager(const std::shared_ptr<spdlog::logger>& logger)
    : DbManager(logger), db(nullptr) {}

SqliteDbManager::~SqliteDbManager() {
  if (db != nullptr) sqlite3_close(db);
}

bool SqliteDbManager::createConnection(const std::string& path) {
  if (db != nullptr) {
    sqlite3_close(db);
    db = nullptr;
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
    if (handle != nullptr) sqlite3_close(handle);
    return false;
  }
  // Processes sharing the file take turns for its lock: a statement that finds it held
  // waits this long before it fails (and the operation reports its failure code).
  sqlite3_busy_timeout(handle, kBusyWaitMilliseconds);
  db = handle;
  return true;
}

bool SqliteDbManager::isInitialized() { return db != nullptr; }

bool SqliteDbManager::doesCollectionExist(const std::string& table) {
  if (db == nullptr) return false;
  return sqlite3_table_column_metadata(db, nullptr, table.c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
}

bool SqliteDbManager::createCollectionTable(const std::string& table) {
  if (db == nullptr) return false;
  return sqlite3_exec(db, createTemplateTableText(table).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteDbManager::createCollectionMetaTable(const std::string& table) {
  if (db == nullptr) return false;
  return sqlite3_exec(db, createMetadataTableText(table).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteDbManager::createMissingTables() {
  // One transaction: a power cut or a full disk leaves both tables or neither. Taken for
  // writing at once, so two processes opening a new collection take turns, and the second
  // finds the tables the first made.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  const std::string text =
      createTemplateTableText(collectionName, true) + ";" + createMetadataTableText(metadataTableName, true);
  bool created = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  testHook::reach(testHook::Point::sqliteTablesCreated, nullptr);
  created = created && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (created) return true;
  logger->error("Unable to create collection {}: {}", collectionName, sqlite3_errmsg(db));
  // After a failed COMMIT SQLite may have ended the transaction already; a second end fails
  // harmlessly.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool SqliteDbManager::createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                                           const std::string& name) {
  collectionName = name;
  metadataTableName = name + "_metadata";
  if (db == nullptr) return false;
  // A collection lacking either table is new, or was left half-made by an earlier release
  // that created the two apart: it holds no metadata, so it is completed and starts empty.
  if (!doesCollectionExist(collectionName) || !doesCollectionExist(metadataTableName)) {
    metadata = CollectionMetadata();
    if (!createMissingTables()) return false;
  }
  // One read transaction, so that the count, the rows and the metadata agree.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  const bool data = loadCollectionData(collection);
  const bool meta = loadCollectionMetadata(metadata);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return data && meta;
}

bool SqliteDbManager::loadCollectionData(std::vector<Record>& collection) {
  int count = 0;
  {
    Statement counting(db, "SELECT count(*) FROM " + quoteIdentifier(collectionName));
    if (!counting.ok()) return false;
    if (sqlite3_step(counting.get()) == SQLITE_ROW) count = sqlite3_column_int(counting.get(), 0);
    if (counting.finalize() != SQLITE_OK) return false;
  }
  if (count > 0) collection.reserve(collection.size() + static_cast<size_t>(count));
  if (count > 10000) {
    logger->info("Loading {} templates from database into memory. This could take a while", count);
  }
  Statement reading(db,
                    "SELECT uuid, identity, sdk_version, template FROM " + quoteIdentifier(collectionName));
  if (!reading.ok()) return false;
  // A row that cannot be read is left in the file and reported; the rest still load.
  bool everyRowRead = true;
  while (sqlite3_step(reading.get()) == SQLITE_ROW) {
    std::string uuid = columnText(reading.get(), 0);
    std::string identity = columnText(reading.get(), 1);
    std::vector<float> values;
    std::string problem;
    if (!columnTemplate(reading.get(), 3, values, problem)) {
      logger->error("Stored template {} of identity {} in collection {} cannot be read: {}", uuid, identity,
                    collectionName, problem);
      everyRowRead = false;
      continue;
    }
    collection.emplace_back(values, identity, uuid);
  }
  return reading.finalize() == SQLITE_OK && everyRowRead;
}

bool SqliteDbManager::loadCollectionMetadata(CollectionMetadata& metadata) {
  Statement reading(
      db, "SELECT model_name, model_options, template_size FROM " + quoteIdentifier(metadataTableName));
  if (!reading.ok()) return false;
  while (sqlite3_step(reading.get()) == SQLITE_ROW) {
    const std::string options = columnText(reading.get(), 1);
    try {
      metadata.modelOptions = destringifyModelOptions(options);
    } catch (const std::runtime_error&) {
      logger->error("Stored metadata of collection {} cannot be read: model options \"{}\"", collectionName,
                    options);
      return false;
    }
    metadata.modelName = columnText(reading.get(), 0);
    metadata.templateSize = static_cast<size_t>(sqlite3_column_int(reading.get(), 2));
  }
  return reading.finalize() == SQLITE_OK;
}

bool SqliteDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                     std::string& uuid) {
  uuid = generateUUID();
  if (refusesNulByte("identity", identity)) return false;
  Statement inserting(db, "INSERT INTO " + quoteIdentifier(collectionName) +
                              " (uuid, identity, sdk_version, template) VALUES (?, ?, ?, ?)");
  if (!inserting.ok()) return false;
  const int bytes = static_cast<int>(faceprint.featureVector.size() * sizeof(float));
  // SQLite binds a null pointer as NULL, which NOT NULL refuses; an empty template is "".
  static const float kEmpty = 0.0f;
  const void* data = faceprint.featureVector.empty()
                         ? static_cast<const void*>(&kEmpty)
                         : static_cast<const void*>(faceprint.featureVector.data());
  if (!inserting.bindText(1, uuid) || !inserting.bindText(2, identity) ||
      !inserting.bindText(3, faceprint.sdkVersion) ||
      sqlite3_bind_blob(inserting.get(), 4, data, bytes, SQLITE_STATIC) != SQLITE_OK) {
    return false;
  }
  return runChange(inserting);
}

bool SqliteDbManager::removeByUUID(const std::string& uuid) {
  if (refusesNulByte("UUID", uuid)) return false;
  Statement deleting(db, "DELETE FROM " + quoteIdentifier(collectionName) + " WHERE uuid = ?");
  if (!deleting.ok() || !deleting.bindText(1, uuid)) return false;
  return runChange(deleting);
}

bool SqliteDbManager::removeByIdentity(const std::string& identity) {
  if (refusesNulByte("identity", identity)) return false;
  Statement deleting(db, "DELETE FROM " + quoteIdentifier(collectionName) + " WHERE identity = ?");
  if (!deleting.ok() || !deleting.bindText(1, identity)) return false;
  return runChange(deleting);
}

bool SqliteDbManager::writeCollectionMetadata(const CollectionMetadata& metadata) {
  Statement inserting(db, "INSERT INTO " + quoteIdentifier(metadataTableName) +
                              " (template_size, model_name, model_options) VALUES (?, ?, ?)");
  const std::string options = stringifyModelOptions(metadata.modelOptions);
  if (!inserting.ok() ||
      sqlite3_bind_int(inserting.get(), 1, static_cast<int>(metadata.templateSize)) != SQLITE_OK ||
      !inserting.bindText(2, metadata.modelName) || !inserting.bindText(3, options)) {
    return false;
  }
  return runChange(inserting);
}

}  // namespace Pellucor
