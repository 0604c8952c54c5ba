// Change notifications of the PostgreSQL store: the receiver that queues what arrives on the
// collection's channel, and the thread that applies the changes of other stores to the
// matcher's collection, polling every `pollPeriod` and, when the connection fails, reconnecting
// and reloading the collection.
//
// Locking: the thread takes the matcher's lock before `connectionMutex`, the order every change
// path uses, and holds neither while it waits, connects or reads a reload; a receiver's queue has
// a mutex of its own, taken last and only around the queue. The thread is started and ended only
// by the calls that replace the connection or the collection (createConnection,
// createLoadCollection), so the two never change while it runs.
#include "matcher/postgresDbManager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <pqxx/pqxx>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/postgresNoticeLog.h"
#include "matcher/testHook.h"

namespace Pellucor {

namespace {

constexpr long kDefaultPollMilliseconds = 60000;
constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
const char kPayloadSizeError[] = "Error: Postgres notification payload of incorrect size, contains: ";

bool hasWhitespace(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Tests shorten the period through PELLUCOR_NOTIFICATION_POLL_MS; anything unreadable keeps
// the default of one minute.
std::chrono::milliseconds PostgresDbManager::configuredPollPeriod() {
  const char* text = std::getenv("PELLUCOR_NOTIFICATION_POLL_MS");
  if (text != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(kDefaultPollMilliseconds);
}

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
  auto receiver = std::make_unique<PellucorNotificationReceiver>(*connection, collectionName, *this);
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
      auto receiver = std::make_unique<PellucorNotificationReceiver>(*connection, collectionName, *this);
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
  changes.erase(
      std::remove_if(changes.begin(), changes.end(), [](const RemoteChange& change) { return change.own; }),
      changes.end());
  CppMatcher* target = notifiedMatcher();
  if (!changes.empty() && target != nullptr) {
    testHook::reach(testHook::Point::changesCollected, matcher);
    // Matcher lock first, then the connection lock: the order every change path uses. Each
    // change is checked against the table while local changes wait, so none slips between.
    std::unique_lock<WriterPreferringSharedMutex> matcherLock(target->mutex);
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (connection) applyChangesLocked(*target, changes, false);
  }
  testHook::reach(testHook::Point::pollDone, matcher);
}

void PostgresDbManager::applyChangesLocked(CppMatcher& target, const std::vector<RemoteChange>& changes,
                                           bool replayOwn) {
  // The rows of every enrolment not held yet come in one query, so that a poll costs one
  // round trip to the server however many enrolments it brings.
  std::vector<std::string> wanted;
  for (const RemoteChange& change : changes) {
    if ((replayOwn || !change.own) && change.verb == insertTemplateStatement &&
        !target.holdsUUID(change.subject)) {
      wanted.push_back(change.subject);
    }
  }
  std::unordered_map<std::string, StoredRecord> stored;
  if (!wanted.empty()) stored = loadRecordsForUUIDs(wanted);
  // Removals by UUID are gathered and made in one pass over the collection, before anything
  // that depends on their order.
  std::unordered_set<std::string> doomed;
  const auto removeDoomed = [&] {
    target.removeUUIDs(doomed);
    doomed.clear();
  };
  for (const RemoteChange& change : changes) {
    if (change.own && !replayOwn) continue;
    try {
      if (change.verb == deleteByIdentityStatement) {
        removeDoomed();
        // Only the records whose rows are gone: one enrolled under the identity after the
        // removal committed stays.
        target.removeIdentityExcept(change.subject, uuidsOfIdentity(change.subject));
      } else if (change.verb == deleteByUUIDStatement) {
        if (target.holdsUUID(change.subject)) doomed.insert(change.subject);
      } else if (change.verb == insertTemplateStatement) {
        if (doomed.count(change.subject) > 0) removeDoomed();
        if (target.holdsUUID(change.subject)) continue;
        const auto row = stored.find(change.subject);
        if (row == stored.end()) {
          logger->warn("Unable to find template with UUID in database: " + change.subject);
          continue;
        }
        if (!row->second.readable) continue;
        target.appendRecord(row->second.featureVector, row->second.identity, change.subject);
      }
    } catch (const pqxx::broken_connection&) {
      throw;
    } catch (const std::exception& error) {
      logger->warn("Unable to apply change {} {} made elsewhere: {}", change.verb, change.subject,
                   error.what());
    }
  }
  removeDoomed();
}

void PostgresDbManager::recoverConnection(StopSignal& signal) {
  std::chrono::milliseconds delay = kFirstReconnectDelay;
  const std::chrono::milliseconds longest = std::max(pollPeriod, kFirstReconnectDelay);
  for (;;) {
    try {
      reconnectAndReload();
      logger->info("Reconnected to the collection database and reloaded collection {}", collectionName);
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
      std::shared_lock<WriterPreferringSharedMutex> matcherLock(target->mutex);
      metadata = target->collectionMetadata;
    }
    testHook::reach(testHook::Point::reloadReading, matcher);
    bool complete = true;
    read = readCollection(*fresh, records, metadata, complete);
    testHook::reach(testHook::Point::reloadRead, matcher);
  }

  std::unique_lock<WriterPreferringSharedMutex> matcherLock;
  if (target != nullptr) matcherLock = std::unique_lock<WriterPreferringSharedMutex>(target->mutex);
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
    logger->warn("Collection {} has no metadata row; kept the {} templates held in memory", collectionName,
                 target->collection.size());
  }
  // Local changes made during the read reached only the collection now replaced: their own
  // notifications are applied too.
  connection->get_notifs();
  applyChangesLocked(*target, notificationReceiver->takeChanges(), true);
  testHook::reach(testHook::Point::reloadDone, matcher);
}

}  // namespace Pellucor
