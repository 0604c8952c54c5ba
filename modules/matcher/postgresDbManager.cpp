// The PostgreSQL collection store proper: its connection, the collection's load, and the
// enrolments and removals, each one transaction that also announces the change on the
// collection's channel. The database and schema are made in postgresSchema.cpp, other stores'
// changes applied in postgresNotifications.cpp.
//
// Locking: `connection` is used, replaced and closed only under `connectionMutex`; where a
// caller also holds the matcher's lock, that lock came first. Replacing the connection or the
// collection ends the notification thread before anything it reads changes.
#include "matcher/postgresDbManager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <pqxx/pqxx>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/postgresNoticeLog.h"
#include "matcher/postgresSchema.h"
#include "matcher/testHook.h"

namespace Pellucor {

namespace {

// The server cuts longer identifiers, so that a collection's two tables and its channel would
// no longer be the ones named.
constexpr size_t kLongestIdentifier = 63;
const char kMetadataSuffix[] = "_metadata";
// The server refuses a NOTIFY whose payload is this long or longer.
constexpr size_t kPayloadLimit = 8000;
// The fingerprint ends with the parent's process id, which changes when the parent goes; a
// removal must fit whatever that id becomes.
constexpr size_t kWidestProcessId = 10;

std::string unexpectedSize(size_t length) {
  return "template is of unexpected size " + std::to_string(length) + " bytes";
}

std::vector<float> templateFromBytes(const pqxx::binarystring& bytes) {
  if (bytes.size() % 4 != 0) throw std::runtime_error("Error: " + unexpectedSize(bytes.size()));
  std::vector<float> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

PostgresDbManager::PostgresDbManager(const std::shared_ptr<spdlog::logger>& logger)
    : DbManager(logger),
      insertTemplateStatement("insert_template"),
      deleteByUUIDStatement("delete_by_uuid"),
      deleteByIdentityStatement("delete_by_identity"),
      instancePrefix(generateUUID() + "-"),
      statementsPrepared(false),
      updateMetadataStatement("update_metadata"),
      matcher(nullptr),
      listeningBackendPid(0),
      pollPeriod(configuredPollPeriod()) {}

PostgresDbManager::~PostgresDbManager() {
  endNotificationThread();
  stopSignal.reset();
  notificationThread.reset();
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    notificationReceiver.reset();
    closeConnectionLocked();
  }
}

void PostgresDbManager::closeConnectionLocked() {
  noticeLog.reset();
  if (!connection) return;
  try {
    connection->disconnect();
  } catch (...) {
  }
  connection.reset();
}

void PostgresDbManager::requireConnection() const {
  if (!connection) throw std::runtime_error("No database connection; call createConnection first");
}

std::string PostgresDbManager::parseConnectionString(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    const std::string item =
        text.substr(start, space == std::string::npos ? std::string::npos : space - start);
    // One space at the very end yields no further item.
    if (space == std::string::npos && item.empty()) break;
    const size_t equals = item.find('=');
    if (item.empty() || equals == std::string::npos) {
      throw std::runtime_error("Error, poorly formed database connection string: " + item);
    }
    if (item.compare(0, equals, "dbname") == 0 && equals == 6) return item.substr(equals + 1);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  throw std::runtime_error("Error, must specify database name");
}

bool PostgresDbManager::hasUppercase(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
}

bool PostgresDbManager::createConnection(const std::string& target) {
  const std::string name = parseConnectionString(target);
  if (hasUppercase(name)) {
    logger->error("Database name must be all lowercase");
    return false;
  }
  // Everything new is opened aside: until the new connection stands, the previous one keeps
  // its receiver and its thread, so a refused switch leaves its collection in step. Nothing is
  // ever kept on "template1".
  postgres::ensureDatabase(target, name);
  auto fresh = std::make_unique<pqxx::connection>(target);
  auto freshNoticeLog = std::make_unique<NoticeLog>(*fresh, logger);

  // The handler belongs to the connection about to be replaced.
  testHook::reach(testHook::Point::handlerEnding, matcher);
  endNotificationHandler();
  std::lock_guard<std::mutex> lock(connectionMutex);
  closeConnectionLocked();
  connection = std::move(fresh);
  noticeLog = std::move(freshNoticeLog);
  connectionTarget = target;
  return true;
}

bool PostgresDbManager::isInitialized() {
  // The notification thread may be replacing the connection after a failure.
  std::lock_guard<std::mutex> lock(connectionMutex);
  return connection != nullptr;
}

void PostgresDbManager::registerMatcher(Matcher* matcher) { this->matcher = matcher; }

bool PostgresDbManager::createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                                             const std::string& name) {
  if (hasUppercase(name)) {
    logger->error("Collection name must be all lowercase");
    return false;
  }
  if (name.size() + std::strlen(kMetadataSuffix) > kLongestIdentifier) {
    logger->error(
        "Collection name must be at most {} bytes long: PostgreSQL cuts its table "
        "name {} after {} bytes",
        kLongestIdentifier - std::strlen(kMetadataSuffix), name + kMetadataSuffix, kLongestIdentifier);
    return false;
  }
  // Changes of the previous collection must not be applied under the new name.
  endNotificationThread();
  collectionName = name;
  metadataTableName = name + kMetadataSuffix;
  // Listening starts before the collection is read, so a change committed after the read is
  // never missed; one committed before it is applied once more, which changes nothing.
  listenOnCollection();
  bool created = false;
  if (!doesCollectionExist()) {
    // One that another store created since the test is just as new: loaded, it is empty.
    metadata = CollectionMetadata();
    created = createCollectionUnlessPresent();
  }
  prepareStatements();
  const bool loaded = created || loadCollection(collection, metadata);
  launchNotificationHandler();
  return loaded;
}

bool PostgresDbManager::loadCollection(std::vector<Record>& collection, CollectionMetadata& metadata) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  return loadCollectionLocked(collection, metadata);
}

bool PostgresDbManager::loadCollectionLocked(std::vector<Record>& collection, CollectionMetadata& metadata) {
  // No metadata row: nothing is read, and the collection and metadata stay as they are.
  bool complete = true;
  readCollection(*connection, collection, metadata, complete);
  return complete;
}

bool PostgresDbManager::readCollection(pqxx::connection& from, std::vector<Record>& collection,
                                       CollectionMetadata& metadata, bool& complete) {
  complete = true;
  pqxx::work work(from);
  const pqxx::result meta =
      work.exec("SELECT model_name, model_options, template_size FROM " + work.quote_name(metadataTableName));
  if (meta.empty()) return false;
  try {
    CollectionMetadata stored;
    stored.modelName = meta[0][0].as<std::string>();
    stored.modelOptions = destringifyModelOptions(meta[0][1].as<std::string>());
    stored.templateSize = static_cast<size_t>(meta[0][2].as<int>());
    metadata = std::move(stored);
  } catch (const pqxx::failure&) {
    throw;
  } catch (const std::exception& error) {
    logger->error("Stored metadata of collection {} cannot be read: {}", collectionName, error.what());
    complete = false;
  }

  const std::string table = work.quote_name(collectionName);
  const int count = work.exec("SELECT count(*) FROM " + table)[0][0].as<int>();
  if (count > 0) collection.reserve(collection.size() + static_cast<size_t>(count));
  if (count > 10000) {
    logger->info("Loading {} templates from database into memory. This could take a while", count);
  }
  const pqxx::result rows = work.exec("SELECT uuid, identity, template FROM " + table);
  // A row that cannot be read stays in the table and is reported; the rest still load.
  for (const pqxx::row& row : rows) {
    const pqxx::binarystring bytes(row[2]);
    if (bytes.size() % 4 != 0) {
      logger->error("Stored template {} of identity {} in collection {} cannot be read: {}", row[0].c_str(),
                    row[1].c_str(), collectionName, unexpectedSize(bytes.size()));
      complete = false;
      continue;
    }
    collection.emplace_back(templateFromBytes(bytes), row[1].as<std::string>(), row[0].as<std::string>());
  }
  work.commit();
  return true;
}

bool PostgresDbManager::loadRecordForUUID(const std::string& uuid, std::string& identity,
                                          std::vector<float>& featureVector) {
  requireConnection();
  pqxx::work work(*connection);
  const pqxx::result rows = work.exec_params(
      "SELECT identity, template FROM " + work.quote_name(collectionName) + " WHERE uuid = $1", uuid);
  if (rows.empty()) {
    logger->warn("Unable to find template with UUID in database: " + uuid);
    return false;
  }
  std::vector<float> values = templateFromBytes(pqxx::binarystring(rows[0][1]));
  identity = rows[0][0].as<std::string>();
  featureVector = std::move(values);
  return true;
}

std::unordered_map<std::string, PostgresDbManager::StoredRecord> PostgresDbManager::loadRecordsForUUIDs(
    const std::vector<std::string>& uuids) {
  requireConnection();
  // UUIDs of notifications hold no white space, so one space parts them.
  std::string list;
  for (const std::string& uuid : uuids) {
    if (!list.empty()) list += ' ';
    list += uuid;
  }
  pqxx::work work(*connection);
  const pqxx::result rows =
      work.exec_params("SELECT uuid, identity, template FROM " + work.quote_name(collectionName) +
                           " WHERE uuid = ANY (string_to_array($1, ' '))",
                       list);
  std::unordered_map<std::string, StoredRecord> found;
  found.reserve(rows.size());
  for (const pqxx::row& row : rows) {
    const std::string uuid = row[0].as<std::string>();
    // The first row of a UUID counts, as a lookup of that UUID alone would take it.
    if (found.count(uuid) > 0) continue;
    StoredRecord& record = found[uuid];
    record.identity = row[1].as<std::string>();
    const pqxx::binarystring bytes(row[2]);
    if (bytes.size() % 4 != 0) {
      logger->warn("Unable to apply change {} {} made elsewhere: {}", insertTemplateStatement, uuid,
                   unexpectedSize(bytes.size()));
      record.readable = false;
      continue;
    }
    record.featureVector = templateFromBytes(bytes);
  }
  return found;
}

template <typename Execute>
bool PostgresDbManager::runChange(const std::string& payload, Execute execute) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  // Refused like a failing statement: the matcher also writes metadata for a probe that is only
  // searched for, which must not fail because no collection is open.
  if (!connection) {
    logger->warn("No database connection; call createConnection first");
    return false;
  }
  pqxx::work work(*connection);
  try {
    execute(work);
    if (!payload.empty()) {
      work.exec("NOTIFY " + work.quote_name(collectionName) + ", " + work.quote(payload));
    }
  } catch (const pqxx::failure& failure) {
    logger->warn(failure.what());
    return false;
  } catch (const pqxx::argument_error& unprepared) {
    // No collection loaded on this connection yet: its statements are not prepared.
    logger->warn(unprepared.what());
    return false;
  }
  work.commit();
  return true;
}

bool PostgresDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                       std::string& uuid) {
  uuid = generateUUID();
  // The server takes texts as C strings: a NUL byte would cut the identity short.
  if (refusesNulByte("identity", identity)) return false;
  if (!removalCanBeAnnounced(identity)) {
    logger->warn(
        "Refused an identity of {} bytes: its removal could not be announced to other "
        "processes (PostgreSQL notifications carry less than {} bytes)",
        identity.size(), kPayloadLimit);
    return false;
  }
  const std::string& id = uuid;
  const std::string payload = getFingerprint() + " " + insertTemplateStatement + " " + id + " ";
  return runChange(payload, [&](pqxx::work& work) {
    const pqxx::binarystring bytes(faceprint.featureVector.data(),
                                   faceprint.featureVector.size() * sizeof(float));
    work.exec_prepared(insertTemplateStatement, id, identity, faceprint.sdkVersion, bytes);
  });
}

bool PostgresDbManager::removeByUUID(const std::string& uuid) {
  if (refusesNulByte("UUID", uuid)) return false;
  const std::string payload = getFingerprint() + " " + deleteByUUIDStatement + " " + uuid;
  return runChange(payload, [&](pqxx::work& work) { work.exec_prepared(deleteByUUIDStatement, uuid); });
}

bool PostgresDbManager::removeByIdentity(const std::string& identity) {
  if (refusesNulByte("identity", identity)) return false;
  const std::string payload = getFingerprint() + " " + deleteByIdentityStatement + " " + identity;
  return runChange(payload,
                   [&](pqxx::work& work) { work.exec_prepared(deleteByIdentityStatement, identity); });
}

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadata& metadata) {
  return runChange(std::string(), [&](pqxx::work& work) {
    work.exec_prepared(updateMetadataStatement, std::to_string(metadata.templateSize), metadata.modelName,
                       stringifyModelOptions(metadata.modelOptions));
  });
}

bool PostgresDbManager::removalCanBeAnnounced(const std::string& identity) const {
  const size_t widestPayload =
      instancePrefix.size() + kWidestProcessId + 1 + deleteByIdentityStatement.size() + 1 + identity.size();
  return widestPayload < kPayloadLimit;
}

std::string PostgresDbManager::getFingerprint() const { return instancePrefix + std::to_string(getppid()); }

CppMatcher* PostgresDbManager::notifiedMatcher() const { return dynamic_cast<CppMatcher*>(matcher); }

std::set<std::string> PostgresDbManager::uuidsOfIdentity(const std::string& identity) {
  pqxx::work work(*connection);
  const pqxx::result rows = work.exec_params(
      "SELECT uuid FROM " + work.quote_name(collectionName) + " WHERE identity = $1", identity);
  std::set<std::string> uuids;
  for (const pqxx::row& row : rows) uuids.insert(row[0].as<std::string>());
  return uuids;
}

}  // namespace Pellucor
