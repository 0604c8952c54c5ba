// The collection store over a PostgreSQL database: per collection N a table N and a table
// N_metadata. Every enrolment and removal also sends a notification on channel N, and a
// notification thread applies the changes that other store instances make to the matcher's
// in-memory collection. The code lies in three files by concern: postgresSchema.cpp (the
// database and the collection's tables), postgresNotifications.cpp (the receiver and the
// thread) and postgresDbManager.cpp (the store proper).
#ifndef PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_
#define PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/notification>
#include <pqxx/transaction>

#include "matcher/dbManager.h"

namespace Pellucor {

class PostgresDbManager;
class CppMatcher;

// A change announced on a collection's channel, kept until the notification thread applies it.
struct RemoteChange {
  std::string verb;
  std::string subject;
  // Sent by the receiving store itself: its matcher made the change in memory already, unless
  // the collection was replaced by a reload in between.
  bool own;
};

// Listens on one collection's channel of one connection and queues what arrives; runs inside
// uses of that connection.
class PellucorNotificationReceiver : public pqxx::notification_receiver {
 public:
  PellucorNotificationReceiver(pqxx::connection& connection, std::string_view channel,
                               PostgresDbManager& manager);
  ~PellucorNotificationReceiver() override = default;

  // Refuses malformed payloads with std::runtime_error; the client library reports it.
  void operator()(const std::string& payload, int backendPid) override;
  // What arrived so far, oldest first; the queue is left empty.
  std::vector<RemoteChange> takeChanges();

 private:
  PostgresDbManager& manager;
  // A reload's receiver runs on a connection that the connection lock does not guard yet.
  std::mutex queueMutex;
  std::vector<RemoteChange> queue;
};

class PostgresDbManager : public DbManager {
 public:
  struct StopSignal {
    std::condition_variable condition;
    std::mutex mutex;
    bool stop = false;
    // The matcher has put in force the collection this thread's changes apply to.
    bool installed = false;
  };

  explicit PostgresDbManager(const std::shared_ptr<spdlog::logger>& logger);
  ~PostgresDbManager() override;

  // Throws std::runtime_error for a malformed connection text and the client library's
  // exceptions when the server cannot be reached.
  bool createConnection(const std::string& target) override;
  bool createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                            const std::string& name) override;
  bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
  bool removeByUUID(const std::string& uuid) override;
  bool removeByIdentity(const std::string& identity) override;
  bool writeCollectionMetadata(const CollectionMetadata& metadata) override;
  bool isInitialized() override;
  void registerMatcher(Matcher* matcher) override;
  // Lets the notification thread apply the changes queued since the load began listening.
  void collectionInstalled() override;

  // The value of the first dbname item; throws std::runtime_error on a malformed text.
  static std::string parseConnectionString(const std::string& text);
  bool hasUppercase(const std::string& text);

  bool doesDatabaseExist(const std::string& name);
  bool createDatabase(const std::string& name);
  bool doesCollectionExist();
  bool createCollectionMeta();
  bool createCollectionTable();
  void prepareStatements();
  bool loadCollection(std::vector<Record>& collection, CollectionMetadata& metadata);
  // Caller holds the connection lock.
  bool loadRecordForUUID(const std::string& uuid, std::string& identity, std::vector<float>& featureVector);
  // What a notified enrolment brings, read from its row.
  struct StoredRecord {
    std::string identity;
    std::vector<float> featureVector;
    // False for a row that is no template; logged when read.
    bool readable = true;
  };
  // The rows of these UUIDs in one query, by UUID; UUIDs not stored are missing from it. Caller
  // holds the connection lock.
  std::unordered_map<std::string, StoredRecord> loadRecordsForUUIDs(const std::vector<std::string>& uuids);
  // The stored UUIDs of an identity; caller holds the connection lock.
  std::set<std::string> uuidsOfIdentity(const std::string& identity);

  // Tags this store's own notifications: unique per store object, free of whitespace.
  std::string getFingerprint() const;
  void launchNotificationHandler();
  void waitOnNotification();

 private:
  friend class PellucorNotificationReceiver;
  friend struct MatcherTestAccess;

  // PELLUCOR_NOTIFICATION_POLL_MS when it is a positive number of milliseconds, else a minute.
  static std::chrono::milliseconds configuredPollPeriod();

  void endNotificationThread();
  // Both tables of `collectionName` in one transaction; false when another store made them
  // first.
  bool createCollectionUnlessPresent();
  bool collectionExistsIn(pqxx::work& work) const;
  // The payload of a removal by `identity` fits the server's limit for every process id.
  bool removalCanBeAnnounced(const std::string& identity) const;
  // A receiver on the current collection's channel in place of the previous one; the changes
  // the previous one queued are dropped.
  void listenOnCollection();
  // Ends and releases the thread, then releases the receiver under the connection lock.
  void endNotificationHandler();
  // Closes and releases `connection` and its notice log; the client library's complaints are
  // swallowed. Caller holds the connection lock.
  void closeConnectionLocked();
  // Runs one change in its own transaction, with its notification when `payload` is not empty.
  template <typename Execute>
  bool runChange(const std::string& payload, Execute execute);
  void requireConnection() const;
  void prepareStatementsOn(pqxx::connection& target);
  bool loadCollectionLocked(std::vector<Record>& collection, CollectionMetadata& metadata);
  // The whole collection in one transaction; false, with nothing read, when the metadata table
  // has no row. Rows that cannot be read, and metadata that cannot, are logged and passed over,
  // and make `complete` false.
  bool readCollection(pqxx::connection& from, std::vector<Record>& collection, CollectionMetadata& metadata,
                      bool& complete);
  CppMatcher* notifiedMatcher() const;
  void pollOnce();
  // Applies queued changes in order; `replayOwn` also applies this store's own. Caller holds the
  // matcher's lock exclusively and then the connection lock.
  void applyChangesLocked(CppMatcher& target, const std::vector<RemoteChange>& changes, bool replayOwn);
  void recoverConnection(StopSignal& signal);
  void reconnectAndReload();
  bool waitForStop(StopSignal& signal, std::chrono::milliseconds period);
  // False when told to stop first.
  bool waitForInstall(StopSignal& signal);

  std::string insertTemplateStatement;
  std::string deleteByUUIDStatement;
  std::string deleteByIdentityStatement;
  std::unique_ptr<pqxx::connection> connection;
  // Declared after `connection` and reset before it: it is registered with that connection.
  std::unique_ptr<pqxx::errorhandler> noticeLog;
  std::unique_ptr<PellucorNotificationReceiver> notificationReceiver;
  std::string collectionName;
  std::string metadataTableName;
  std::string instancePrefix;
  bool statementsPrepared;
  std::string updateMetadataStatement;
  std::unique_ptr<std::thread> notificationThread;
  Matcher* matcher;
  std::mutex connectionMutex;
  std::unique_ptr<StopSignal> stopSignal;

  // The caller's connection text, kept to reconnect after the server went away.
  std::string connectionTarget;
  // The server process the receiver listens through; another one means missed notifications.
  int listeningBackendPid;
  std::chrono::milliseconds pollPeriod;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_
