// The collection store over a PostgreSQL database: per collection N a table N and a table
// N_metadata. Every enrolment and removal also sends a notification on channel N, and a
// notification thread applies the changes that other store instances make to the matcher's
// in-memory collection.
#ifndef PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_
#define PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pqxx/connection>
#include <pqxx/notification>

#include "matcher/dbManager.h"

namespace Pellucor {

class PostgresDbManager;
class CppMatcher;

// Listens on one collection's channel of one connection; runs inside uses of that connection,
// under the store's connection lock.
class PellucorNotificationReceiver : public pqxx::notification_receiver {
 public:
  PellucorNotificationReceiver(pqxx::connection& connection, std::string_view channel,
                               PostgresDbManager& manager);
  ~PellucorNotificationReceiver() override = default;

  // Refuses malformed payloads with std::runtime_error; the client library reports it.
  void operator()(const std::string& payload, int backendPid) override;

 private:
  PostgresDbManager& manager;
};

class PostgresDbManager : public DbManager {
 public:
  struct StopSignal {
    std::condition_variable condition;
    std::mutex mutex;
    bool stop = false;
  };

  // A change of another store instance, received during a poll and applied after it.
  struct RemoteChange {
    std::string verb;
    std::string subject;
  };

  explicit PostgresDbManager(const std::shared_ptr<spdlog::logger>& logger);
  ~PostgresDbManager() override;

  // Throws std::runtime_error for a malformed connection text and the client library's
  // exceptions when the server cannot be reached.
  bool createConnection(const std::string& target) override;
  bool createLoadCollection(std::vector<Record>& collection, CollectionMetadata& metadata,
                            const std::string& name) override;
  bool enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                      std::string& uuid) override;
  bool removeByUUID(const std::string& uuid) override;
  bool removeByIdentity(const std::string& identity) override;
  bool writeCollectionMetadata(const CollectionMetadata& metadata) override;
  bool isInitialized() override;
  void registerMatcher(Matcher* matcher) override;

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
  bool loadRecordForUUID(const std::string& uuid, std::string& identity,
                         std::vector<float>& featureVector);

  // Tags this store's own notifications: unique per store object, free of whitespace.
  std::string getFingerprint() const;
  void launchNotificationHandler();
  void waitOnNotification();

 private:
  friend class PellucorNotificationReceiver;
  friend struct MatcherTestAccess;

  void endNotificationThread();
  // A receiver on the current collection's channel in place of the previous one; drops the
  // changes queued so far.
  void listenOnCollection();
  // Ends the thread, then releases the receiver under the connection lock.
  void endNotificationHandler();
  // Closes and releases a connection; the client library's complaints are swallowed.
  static void closeConnection(std::unique_ptr<pqxx::connection>& connection);
  // Runs one change in its own transaction, with its notification when `payload` is not empty.
  template <typename Execute>
  bool runChange(const std::string& payload, Execute execute);
  void requireConnection() const;
  void prepareStatementsLocked();
  bool loadCollectionLocked(std::vector<Record>& collection, CollectionMetadata& metadata);
  CppMatcher* notifiedMatcher() const;
  void pollOnce();
  void applyRemoteChanges(std::vector<RemoteChange>& changes);
  void recoverConnection(StopSignal& signal);
  void reconnectAndReload();
  bool waitForStop(StopSignal& signal, std::chrono::milliseconds period);

  std::string insertTemplateStatement;
  std::string deleteByUUIDStatement;
  std::string deleteByIdentityStatement;
  std::unique_ptr<pqxx::connection> connection;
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
  // Filled by the receiver under the connection lock, drained by the notification thread.
  std::vector<RemoteChange> remoteChanges;
  // The server process the receiver listens through; another one means missed notifications.
  int listeningBackendPid;
  std::chrono::milliseconds pollPeriod;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_POSTGRESDBMANAGER_H_
