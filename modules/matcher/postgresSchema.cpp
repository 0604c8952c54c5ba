// The database and a collection's schema: the database made on connect when it is missing,
// the collection's two tables made once however many stores open it at the same moment, and
// the prepared statements of the store's changes.
//
// Locking: the database's creation runs on maintenance connections of its own and takes no
// lock; every operation on the store's connection holds `connectionMutex` for its whole
// transaction, except prepareStatementsOn, which works on the connection it is given (the
// store's own under the lock, or a reconnect's fresh one that no other thread can see yet).
#include "matcher/postgresSchema.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <pqxx/pqxx>

#include "matcher/postgresDbManager.h"

namespace Pellucor {

namespace {

constexpr int kCreateDatabaseAttempts = 4;
constexpr std::chrono::milliseconds kLeastRetryDelay{50};
constexpr std::chrono::milliseconds kMostRetryDelay{500};
const char kObjectInUse[] = "55006";
const char kDuplicateDatabase[] = "42P04";
// Two CREATE DATABASE of one name at once: the later one meets the other's catalogue row.
const char kUniqueViolation[] = "23505";
// Serialises the stores that create one collection at the same moment (first key of the
// two-key advisory lock, the second is the collection name's hash).
constexpr int kCollectionCreationLock = 0x50434c43;

const char kTemplateColumns[] =
    "id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity TEXT NOT NULL,"
    "sdk_version TEXT,template bytea NOT NULL";
const char kMetadataColumns[] =
    "id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT NULL,"
    "model_options TEXT NOT NULL";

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

void createTable(pqxx::work& work, const std::string& name, const char* columns) {
  work.exec("CREATE TABLE " + work.quote_name(name) + " (" + columns + ")");
}

}  // namespace

namespace postgres {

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

}  // namespace postgres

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
  work.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kCollectionCreationLock) + ", hashtext(" +
            work.quote(collectionName) + "))");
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
                 "INSERT INTO " + table + " (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
  target.prepare(deleteByUUIDStatement, "DELETE FROM " + table + " WHERE uuid = $1");
  target.prepare(deleteByIdentityStatement, "DELETE FROM " + table + " WHERE identity = $1");
  target.prepare(
      updateMetadataStatement,
      "INSERT INTO " + metaTable + " (template_size, model_name, model_options) VALUES ($1, $2, $3)");
}

}  // namespace Pellucor
