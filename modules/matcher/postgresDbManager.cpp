#include "matcher/postgresDbManager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include <pqxx/pqxx>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/testHook.h"

namespace Pellucor {

namespace {

constexpr long kDefaultPollMilliseconds = 60000;
constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
constexpr int kCreateDatabaseAttempts = 4;
constexpr std::chrono::milliseconds kLeastRetryDelay{50};
constexpr std::chrono::milliseconds kMostRetryDelay{500};
const char kObjectInUse[] = "55006";
const char kDuplicateDatabase[] = "42P04";
// Two CREATE DATABASE of one name at once: the later one meets the other's catalogue row.
const char kUniqueViolation[] = "23505";
// The server cuts longer identifiers, so that a collection's two tables and its channel would
// no longer be the ones named.
constexpr size_t kLongestIdentifier = 63;
const char kMetadataSuffix[] = "_metadata";
// The server refuses a NOTIFY whose payload is this long or longer.
constexpr size_t kPayloadLimit = 8000;
// The fingerprint ends with the parent's process id, which changes when the parent goes; a
// removal must fit whatever that id becomes.
constexpr size_t kWidestProcessId = 10;
// Serialises the stores that create one collection at the same moment (first key of the
// two-key advisory lock, the second is the collection name's hash).
constexpr int kCollectionCreationLock = 0x50434c43;

const char kTemplateColumns[] =
    "id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity TEXT NOT NULL,"
    "sdk_version TEXT,template bytea NOT NULL";
const char kMetadataColumns[] =
    "id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT NULL,"
    "model_options TEXT NOT NULL";
const char kPayloadSizeError[] =
    "Error: Postgres notification payload of incorrect size, contains: ";

// Tests shorten the period through PELLUCOR_NOTIFICATION_POLL_MS; anything unreadable keeps
// the default of one minute.
std::chrono::milliseconds configuredPollPeriod() {
  const char* text = std::getenv("PELLUCOR_NOTIFICATION_POLL_MS");
  if (text != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(kDefaultPollMilliseconds);
}

bool hasWhitespace(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool databaseExists(pqxx::connection& connection, const std::string& name) {
  pqxx::work work(connection);
  const pqxx::result rows =
      work.exec("SELECT datname FROM pg_catalog.pg_database WHERE datname=" + work.quote(name));
  work.commit();
  return !rows.empty();
}

void createDatabaseOn(pqxx::connection& connection, const std::string& name) {
  // CREATE DATABASE cannot run inside a transaction block.
  pqxx::nontransaction work(connection);
  work.exec("CREATE DATABASE " + work.quote_name(name));
  work.commit();
}

// CREATE DATABASE copies "template1" and refuses while any other session is connected to it,
// so the check and the creation run on the maintenance database "postgres", which nothing
// copies; "template1" serves only where "postgres" is missing or closed to this user.
pqxx::connection maintenanceConnection(const std::string& target) {
  try {
    return pqxx::connection(target + " dbname=postgres");
  } catch (const pqxx::broken_connection&) {
    return pqxx::connection(target + " dbname=template1");
  }
}

// Stores started together on a new database race to create it: the one that loses finds it
// there, or is told so by the server. Only sessions that fell back to "template1" can still
// make CREATE DATABASE wait and give up; then the store leaves, waits a random moment and
// checks again.
void ensureDatabase(const std::string& target, const std::string& name) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(kLeastRetryDelay.count(), kMostRetryDelay.count());
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    pqxx::connection maintenance = maintenanceConnection(target);
    if (databaseExists(maintenance, name)) return;
    try {
      createDatabaseOn(maintenance, name);
      return;
    } catch (const pqxx::sql_error& error) {
      if (error.sqlstate() == kDuplicateDatabase || error.sqlstate() == kUniqueViolation) return;
      if (error.sqlstate() != kObjectInUse || attempt == kCreateDatabaseAttempts) throw;
    }
  }
}

void createTable(pqxx::work& work, const std::string& name, const char* columns) {
  work.exec("CREATE TABLE " + work.quote_name(name) + " (" + columns + ")");
}

// Reports a connection's notices, among them a receiver's refusals, in the store's log instead
// of on the standard error stream.
class NoticeLog : public pqxx::errorhandler {
 public:
  NoticeLog(pqxx::connection& connection, const std::shared_ptr<spdlog::logger>& logger)
      : pqxx::errorhandler(connection), logger(logger) {}

  bool operator()(const char message[]) noexcept override {
    try {
      std::string text(message);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      logger->warn(text);
    } catch (...) {
    }
    return false;
  }

 private:
  const std::shared_ptr<spdlog::logger>& logger;
};

std::vector<float> templateFromBytes(const pqxx::binarystring& bytes) {
  if (bytes.size() % 4 != 0) {
    throw std::runtime_error("Error: template is of unexpected size " +
                             std::to_string(bytes.size()) + " bytes");
  }
  std::vector<float> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

PellucorNotificationReceiver::PellucorNotificationReceiver(pqxx::connection& connection,
                                                           std::string_view channel,
                                                           PostgresDbManager& manager)
    : pqxx::notification_receiver(connection, std::string(channel)), manager(manager) {}

void PellucorNotificationReceiver::operator()(const std::string& payload, int /*backendPid*/) {
  // "<fingerprint> <verb> <subject>": the subject is all that follows the second space, so
  // identities holding white space, or none at all, travel whole.
  const size_t first = payload.find(' ');
  const size_t second = first == std::string::npos ? first : payload.find(' ', first + 1);
  if (second == std::string::npos) throw std::runtime_error(kPayloadSizeError + payload);
  const std::string fingerprint = payload.substr(0, first);
  const std::string verb = payload.substr(first + 1, second - first - 1);
  std::string subject = payload.substr(second + 1);
  if (fingerprint.empty() || verb.empty() || hasWhitespace(fingerprint) || hasWhitespace(verb)) {
    throw std::runtime_error(kPayloadSizeError + payload);
  }
  const bool own = fingerprint == manager.getFingerprint();
  // A receiver of a collection the store has just left may still be dispatched to.
  if (channel() != manager.collectionName) return;
  if (!own && manager.notifiedMatcher() == nullptr) {
    throw std::runtime_error("Matcher class if of wrong type");
  }
  if (verb == manager.insertTemplateStatement || verb == manager.deleteByUUIDStatement) {
    // The enrolment's payload ends with one space after its UUID.
    if (verb == manager.insertTemplateStatement && !subject.empty() && subject.back() == ' ') {
      subject.pop_back();
    }
    if (subject.empty() || hasWhitespace(subject)) {
      throw std::runtime_error(kPayloadSizeError + payload);
    }
  } else if (verb != manager.deleteByIdentityStatement) {
    return;
  }
  std::lock_guard<std::mutex> lock(queueMutex);
  queue.push_back(RemoteChange{verb, subject, own});
}

std::vector<RemoteChange> PellucorNotificationReceiver::takeChanges() {
  std::vector<RemoteChange> taken;
  std::lock_guard<std::mutex> lock(queueMutex);
  taken.swap(queue);
  return taken;
}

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
  ensureDatabase(target, name);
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

bool PostgresDbManager::doesDatabaseExist(const std::string& name) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  return databaseExists(*connection, name);
}

bool PostgresDbManager::createDatabase(const std::string& name) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  createDatabaseOn(*connection, name);
  return true;
}

bool PostgresDbManager::createLoadCollection(std::vector<Record>& collection,
                                             CollectionMetadata& metadata,
                                             const std::string& name) {
  if (hasUppercase(name)) {
    logger->error("Collection name must be all lowercase");
    return false;
  }
  if (name.size() + std::strlen(kMetadataSuffix) > kLongestIdentifier) {
    logger->error("Collection name must be at most {} bytes long: PostgreSQL cuts its table "
                  "name {} after {} bytes",
                  kLongestIdentifier - std::strlen(kMetadataSuffix), name + kMetadataSuffix,
                  kLongestIdentifier);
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

bool PostgresDbManager::createCollectionUnlessPresent() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  // Stores that open a new collection at the same moment take turns here; the one that comes
  // second finds both tables and loads them. Both appear in one commit, so no store ever sees
  // the collection table without its metadata table.
  pqxx::work work(*connection);
  // Each statement must see what the store before it committed while this one waited, which
  // a server whose default isolation is stricter would hide.
  work.exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  work.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kCollectionCreationLock) +
            ", hashtext(" + work.quote(collectionName) + "))");
  if (collectionExistsIn(work)) return false;
  createTable(work, metadataTableName, kMetadataColumns);
  createTable(work, collectionName, kTemplateColumns);
  work.commit();
  return true;
}

bool PostgresDbManager::collectionExistsIn(pqxx::work& work) const {
  const pqxx::result rows = work.exec(
      "SELECT EXISTS (   SELECT FROM information_schema.tables    WHERE  table_schema = "
      "'public'   AND    table_name   = " +
      work.quote(collectionName) + "   );");
  return !rows.empty() && std::strcmp(rows[0][0].c_str(), "t") == 0;
}

bool PostgresDbManager::doesCollectionExist() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  pqxx::work work(*connection);
  const bool exists = collectionExistsIn(work);
  work.commit();
  return exists;
}

bool PostgresDbManager::createCollectionMeta() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  pqxx::work work(*connection);
  createTable(work, metadataTableName, kMetadataColumns);
  work.commit();
  return true;
}

bool PostgresDbManager::createCollectionTable() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  pqxx::work work(*connection);
  createTable(work, collectionName, kTemplateColumns);
  work.commit();
  return true;
}

void PostgresDbManager::prepareStatements() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  prepareStatementsOn(*connection);
}

void PostgresDbManager::prepareStatementsOn(pqxx::connection& target) {
  if (statementsPrepared) {
    try {
      target.unprepare(insertTemplateStatement);
      target.unprepare(deleteByUUIDStatement);
      target.unprepare(deleteByIdentityStatement);
      target.unprepare(updateMetadataStatement);
    } catch (const pqxx::failure&) {
      // A fresh connection knows none of them.
    }
  }
  statementsPrepared = true;
  const std::string table = target.quote_name(collectionName);
  const std::string metaTable = target.quote_name(metadataTableName);
  target.prepare(insertTemplateStatement,
                 "INSERT INTO " + table +
                     " (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
  target.prepare(deleteByUUIDStatement, "DELETE FROM " + table + " WHERE uuid = $1");
  target.prepare(deleteByIdentityStatement, "DELETE FROM " + table + " WHERE identity = $1");
  target.prepare(updateMetadataStatement,
                 "INSERT INTO " + metaTable +
                     " (template_size, model_name, model_options) VALUES ($1, $2, $3)");
}

bool PostgresDbManager::loadCollection(std::vector<Record>& collection,
                                       CollectionMetadata& metadata) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  return loadCollectionLocked(collection, metadata);
}

bool PostgresDbManager::loadCollectionLocked(std::vector<Record>& collection,
                                             CollectionMetadata& metadata) {
  // No metadata row: nothing is read, and the collection and metadata stay as they are.
  readCollection(*connection, collection, metadata);
  return true;
}

bool PostgresDbManager::readCollection(pqxx::connection& from, std::vector<Record>& collection,
                                       CollectionMetadata& metadata) {
  pqxx::work work(from);
  const pqxx::result meta =
      work.exec("SELECT model_name, model_options, template_size FROM " +
                work.quote_name(metadataTableName));
  if (meta.empty()) return false;
  metadata.modelName = meta[0][0].as<std::string>();
  metadata.modelOptions = destringifyModelOptions(meta[0][1].as<std::string>());
  metadata.templateSize = static_cast<size_t>(meta[0][2].as<int>());

  const std::string table = work.quote_name(collectionName);
  const int count = work.exec("SELECT count(*) FROM " + table)[0][0].as<int>();
  if (count > 0) collection.reserve(collection.size() + static_cast<size_t>(count));
  if (count > 10000) {
    logger->info("Loading {} templates from database into memory. This could take a while",
                 count);
  }
  const pqxx::result rows = work.exec("SELECT uuid, identity, template FROM " + table);
  for (const pqxx::row& row : rows) {
    std::vector<float> values = templateFromBytes(pqxx::binarystring(row[2]));
    collection.emplace_back(values, row[1].as<std::string>(), row[0].as<std::string>());
  }
  work.commit();
  return true;
}

bool PostgresDbManager::loadRecordForUUID(const std::string& uuid, std::string& identity,
                                          std::vector<float>& featureVector) {
  requireConnection();
  pqxx::work work(*connection);
  const pqxx::result rows = work.exec_params(
      "SELECT identity, template FROM " + work.quote_name(collectionName) + " WHERE uuid = $1",
      uuid);
  if (rows.empty()) {
    logger->warn("Unable to find template with UUID in database: " + uuid);
    return false;
  }
  std::vector<float> values = templateFromBytes(pqxx::binarystring(rows[0][1]));
  identity = rows[0][0].as<std::string>();
  featureVector = std::move(values);
  return true;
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
    logger->warn("Refused an identity of {} bytes: its removal could not be announced to other "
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
  return runChange(payload, [&](pqxx::work& work) {
    work.exec_prepared(deleteByUUIDStatement, uuid);
  });
}

bool PostgresDbManager::removeByIdentity(const std::string& identity) {
  if (refusesNulByte("identity", identity)) return false;
  const std::string payload =
      getFingerprint() + " " + deleteByIdentityStatement + " " + identity;
  return runChange(payload, [&](pqxx::work& work) {
    work.exec_prepared(deleteByIdentityStatement, identity);
  });
}

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadata& metadata) {
  return runChange(std::string(), [&](pqxx::work& work) {
    work.exec_prepared(updateMetadataStatement, std::to_string(metadata.templateSize),
                       metadata.modelName, stringifyModelOptions(metadata.modelOptions));
  });
}

bool PostgresDbManager::removalCanBeAnnounced(const std::string& identity) const {
  const size_t widestPayload = instancePrefix.size() + kWidestProcessId + 1 +
                               deleteByIdentityStatement.size() + 1 + identity.size();
  return widestPayload < kPayloadLimit;
}

std::string PostgresDbManager::getFingerprint() const {
  return instancePrefix + std::to_string(getppid());
}

CppMatcher* PostgresDbManager::notifiedMatcher() const {
  return dynamic_cast<CppMatcher*>(matcher);
}

void PostgresDbManager::endNotificationThread() {
  if (stopSignal) {
    {
      std::lock_guard<std::mutex> lock(stopSignal->mutex);
      stopSignal->stop = true;
    }
    stopSignal->condition.notify_all();
  }
  if (notificationThread && notificationThread->joinable()) notificationThread->join();
}

void PostgresDbManager::endNotificationHandler() {
  endNotificationThread();
  notificationThread.reset();
  stopSignal.reset();
  std::lock_guard<std::mutex> lock(connectionMutex);
  notificationReceiver.reset();
}

void PostgresDbManager::listenOnCollection() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  requireConnection();
  // Registered before the previous receiver goes, so an unchanged channel stays listened.
  auto receiver =
      std::make_unique<PellucorNotificationReceiver>(*connection, collectionName, *this);
  notificationReceiver = std::move(receiver);
  listeningBackendPid = connection->backendpid();
}

void PostgresDbManager::launchNotificationHandler() {
  endNotificationThread();
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    requireConnection();
    // The receiver that createLoadCollection made before reading stays: its queue holds the
    // changes committed since, for the first poll.
    if (!notificationReceiver || notificationReceiver->channel() != collectionName) {
      auto receiver =
          std::make_unique<PellucorNotificationReceiver>(*connection, collectionName, *this);
      notificationReceiver = std::move(receiver);
      listeningBackendPid = connection->backendpid();
    }
  }
  stopSignal = std::make_unique<StopSignal>();
  // Without a matcher's collection there is nothing to wait for.
  stopSignal->installed = notifiedMatcher() == nullptr;
  notificationThread = std::make_unique<std::thread>(&PostgresDbManager::waitOnNotification, this);
}

void PostgresDbManager::collectionInstalled() {
  if (!stopSignal) return;
  {
    std::lock_guard<std::mutex> lock(stopSignal->mutex);
    stopSignal->installed = true;
  }
  stopSignal->condition.notify_all();
}

bool PostgresDbManager::waitForStop(StopSignal& signal, std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(signal.mutex);
  const auto deadline = std::chrono::system_clock::now() + period;
  return signal.condition.wait_until(lock, deadline, [&signal] { return signal.stop; });
}

bool PostgresDbManager::waitForInstall(StopSignal& signal) {
  testHook::reach(testHook::Point::awaitingInstall, matcher);
  std::unique_lock<std::mutex> lock(signal.mutex);
  signal.condition.wait(lock, [&signal] { return signal.stop || signal.installed; });
  return !signal.stop;
}

void PostgresDbManager::waitOnNotification() {
  StopSignal& signal = *stopSignal;
  // Until the matcher has moved the loaded records in, its collection is the one they are
  // about to replace: a change applied there would be lost, or its removal undone.
  if (!waitForInstall(signal)) return;
  // The changes queued while the collection loaded are applied at once.
  bool pollNow = true;
  for (;;) {
    if (!pollNow && waitForStop(signal, pollPeriod)) return;
    pollNow = false;
    try {
      pollOnce();
    } catch (const std::exception& error) {
      logger->warn("Polling for collection changes failed: {}", error.what());
      recoverConnection(signal);
    }
  }
}

void PostgresDbManager::pollOnce() {
  std::vector<RemoteChange> changes;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (!connection) return;
    connection->await_notification(0, 1);
    if (connection->backendpid() != listeningBackendPid) {
      throw std::runtime_error("the connection was re-established; changes may have been missed");
    }
    if (notificationReceiver) changes = notificationReceiver->takeChanges();
  }
  // This store's own changes are in memory already.
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [](const RemoteChange& change) { return change.own; }),
                changes.end());
  CppMatcher* target = notifiedMatcher();
  if (!changes.empty() && target != nullptr) {
    testHook::reach(testHook::Point::changesCollected, matcher);
    // Matcher lock first, then the connection lock: the order every change path uses. Each
    // change is checked against the table while local changes wait, so none slips between.
    std::unique_lock<std::shared_timed_mutex> matcherLock(target->mutex);
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (connection) applyChangesLocked(*target, changes, false);
  }
  testHook::reach(testHook::Point::pollDone, matcher);
}

void PostgresDbManager::applyChangesLocked(CppMatcher& target,
                                           const std::vector<RemoteChange>& changes,
                                           bool replayOwn) {
  for (const RemoteChange& change : changes) {
    if (change.own && !replayOwn) continue;
    try {
      if (change.verb == deleteByIdentityStatement) {
        // Only the records whose rows are gone: one enrolled under the identity after the
        // removal committed stays.
        const std::set<std::string> kept = uuidsOfIdentity(change.subject);
        target.collection.erase(
            std::remove_if(target.collection.begin(), target.collection.end(),
                           [&](const Record& record) {
                             return record.identity == change.subject &&
                                    kept.count(record.uuid) == 0;
                           }),
            target.collection.end());
      } else if (change.verb == deleteByUUIDStatement) {
        target.removeByUUIDImpl(change.subject);
      } else if (change.verb == insertTemplateStatement) {
        if (target.holdsUUID(change.subject)) continue;
        std::string identity;
        std::vector<float> values;
        if (loadRecordForUUID(change.subject, identity, values)) {
          target.collection.emplace_back(values, identity, change.subject);
        }
      }
    } catch (const pqxx::broken_connection&) {
      throw;
    } catch (const std::exception& error) {
      logger->warn("Unable to apply change {} {} made elsewhere: {}", change.verb, change.subject,
                   error.what());
    }
  }
}

std::set<std::string> PostgresDbManager::uuidsOfIdentity(const std::string& identity) {
  pqxx::work work(*connection);
  const pqxx::result rows = work.exec_params(
      "SELECT uuid FROM " + work.quote_name(collectionName) + " WHERE identity = $1", identity);
  std::set<std::string> uuids;
  for (const pqxx::row& row : rows) uuids.insert(row[0].as<std::string>());
  return uuids;
}

void PostgresDbManager::recoverConnection(StopSignal& signal) {
  std::chrono::milliseconds delay = kFirstReconnectDelay;
  const std::chrono::milliseconds longest = std::max(pollPeriod, kFirstReconnectDelay);
  for (;;) {
    try {
      reconnectAndReload();
      logger->info("Reconnected to the collection database and reloaded collection {}",
                   collectionName);
      return;
    } catch (const std::exception& error) {
      logger->warn("Reconnecting to the collection database failed: {}", error.what());
    }
    if (waitForStop(signal, delay)) return;
    delay = std::min(delay * 2, longest);
  }
}

void PostgresDbManager::reconnectAndReload() {
  // Connecting and reading take long; no lock is held meanwhile, so searches and local changes
  // go on against the collection held so far. `connectionTarget` and `collectionName` change
  // only in createConnection and createLoadCollection, which end this thread first. Declared in
  // this order so that the receiver and the notice log go before their connection.
  auto fresh = std::make_unique<pqxx::connection>(connectionTarget);
  auto freshNoticeLog = std::make_unique<NoticeLog>(*fresh, logger);
  // Listening starts before the read, so every change committed after it reaches the queue;
  // one committed before it is in the read and applying it again changes nothing.
  auto receiver = std::make_unique<PellucorNotificationReceiver>(*fresh, collectionName, *this);
  prepareStatementsOn(*fresh);
  CppMatcher* target = notifiedMatcher();
  std::vector<Record> records;
  CollectionMetadata metadata;
  bool read = false;
  if (target != nullptr) {
    {
      std::shared_lock<std::shared_timed_mutex> matcherLock(target->mutex);
      metadata = target->collectionMetadata;
    }
    testHook::reach(testHook::Point::reloadReading, matcher);
    read = readCollection(*fresh, records, metadata);
    testHook::reach(testHook::Point::reloadRead, matcher);
  }

  std::unique_lock<std::shared_timed_mutex> matcherLock;
  if (target != nullptr) matcherLock = std::unique_lock<std::shared_timed_mutex>(target->mutex);
  std::lock_guard<std::mutex> lock(connectionMutex);
  notificationReceiver.reset();
  closeConnectionLocked();
  connection = std::move(fresh);
  noticeLog = std::move(freshNoticeLog);
  notificationReceiver = std::move(receiver);
  listeningBackendPid = connection->backendpid();
  if (target == nullptr) return;
  if (read) {
    target->replaceCollection(records, metadata);
  } else {
    // As on a first load, a collection without a metadata row is not read: the records held
    // stay rather than give way to nothing.
    logger->warn("Collection {} has no metadata row; kept the {} templates held in memory",
                 collectionName, target->collection.size());
  }
  // Local changes made during the read reached only the collection now replaced: their own
  // notifications are applied too.
  connection->get_notifs();
  applyChangesLocked(*target, notificationReceiver->takeChanges(), true);
  testHook::reach(testHook::Point::reloadDone, matcher);
}

}  // namespace Pellucor
