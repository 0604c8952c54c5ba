// How the PostgreSQL store's notification thread and the matcher's in-memory collection meet:
// remote changes made while a collection loads, while the store switches database and while it
// reloads after losing its connection. Test hooks hold a thread at the point where the two
// meet, so each race is replayed on purpose; every case ends with the in-memory collection
// compared with the table as the server holds it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "emulator.h"
#include "matcher/cpp/cppmatcher.h"
#include "matcher/postgresDbManager.h"
#include "matcher/testHook.h"
#include "matcher_access.h"
#include "matcher_test_support.h"
#include "peer_process.h"
#include "pg_test_support.h"

namespace {

using Pellucor::CppMatcher;
using Pellucor::DbManager;
using Pellucor::MatcherTestAccess;
using Pellucor::PostgresDbManager;
using Pellucor::testHook::Point;
using pg_test::databaseText;
using pg_test::eventually;

using matcher_test::enroll;
using matcher_test::postgresOptions;
using matcher_test::templateFor;

// (uuid, identity, template bytes), sorted: one collection's content, compared exactly.
using Content = std::vector<std::tuple<std::string, std::string, std::string>>;

Content contentOf(const std::vector<DbManager::Record>& records) {
  Content content;
  for (const DbManager::Record& record : records) {
    std::string bytes(record.featureVector.size() * sizeof(float), '\0');
    if (!bytes.empty()) std::memcpy(&bytes[0], record.featureVector.data(), bytes.size());
    content.emplace_back(record.uuid, record.identity, bytes);
  }
  std::sort(content.begin(), content.end());
  return content;
}

// Read straight from the server, beside the store.
Content tableContent(const std::string& database, const std::string& table) {
  pqxx::connection connection(databaseText(database));
  pqxx::work work(connection);
  Content content;
  for (const pqxx::row& row : work.exec("SELECT uuid, identity, template FROM " + work.quote_name(table))) {
    const pqxx::binarystring bytes(row[2]);
    content.emplace_back(row[0].as<std::string>(), row[1].as<std::string>(), bytes.str());
  }
  std::sort(content.begin(), content.end());
  return content;
}

std::string describe(const Content& content) {
  std::string text = std::to_string(content.size()) + " records:";
  for (const auto& record : content) text += " " + std::get<1>(record);
  return text;
}

bool holds(CppMatcher& matcher, const std::string& uuid) { return MatcherTestAccess::holds(matcher, uuid); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` stored templates {1, 0} of identities "bulk 1" ... made by the server itself, with
// the collection's metadata row: a large collection in a moment, also under emulation.
void fillCollection(const std::string& database, const std::string& table, int count) {
  pg_test::exec(database, "INSERT INTO " + table +
                              "_metadata (template_size, model_name, model_options) "
                              "VALUES (2, 'lite', 'none');"
                              "INSERT INTO " +
                              table +
                              " (uuid, identity, sdk_version, template) "
                              "SELECT md5(i::text), 'bulk ' || i, '0.8.4071', '\\x0000803f00000000'::bytea "
                              "FROM generate_series(1, " +
                              std::to_string(count) + ") AS i");
}

// Holds the first thread that reaches it until the test lets it go; later ones pass.
class Pause {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  bool waitReached(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};

class PostgresSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLUCOR_REQUIRE_POSTGRES();
    setenv("PELLUCOR_NOTIFICATION_POLL_MS", "100", 1);
    database = newDatabase();
  }
  void TearDown() override {
    // No thread stays held, and no hook outlives the pauses it refers to.
    for (Pause* pause : {&first, &second}) pause->release();
    Pellucor::testHook::set(nullptr);
    matchers.clear();
    if (pg_test::serverText().empty()) return;
    for (const std::string& name : databases) {
      try {
        pqxx::connection connection(databaseText("postgres"));
        pqxx::nontransaction work(connection);
        work.exec("DROP DATABASE IF EXISTS " + work.quote_name(name) + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
  }

  std::string newDatabase() {
    databases.push_back(pg_test::uniqueName("sync"));
    return databases.back();
  }
  CppMatcher& newMatcher(matcher_test::RecordingLogger& logTo, const std::string& in) {
    matchers.push_back(std::make_unique<CppMatcher>(postgresOptions(), logTo.logger));
    EXPECT_EQ(matchers.back()->createDatabaseConnection(databaseText(in)), Pellucor::SUCCESS);
    return *matchers.back();
  }
  CppMatcher& openMatcher(matcher_test::RecordingLogger& logTo, const std::string& in,
                          const std::string& collection) {
    CppMatcher& matcher = newMatcher(logTo, in);
    EXPECT_EQ(matcher.createLoadCollection(collection), Pellucor::SUCCESS);
    return matcher;
  }
  // The in-memory collection comes to equal the table and stays so.
  void expectConverges(CppMatcher& matcher, const std::string& in, const std::string& table) {
    eventually([&] { return contentOf(MatcherTestAccess::records(matcher)) == tableContent(in, table); },
               std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Content memory = contentOf(MatcherTestAccess::records(matcher));
    const Content stored = tableContent(in, table);
    EXPECT_EQ(memory, stored) << "memory " << describe(memory) << "\ntable " << describe(stored);
  }
  void terminateConnectionOf(CppMatcher& matcher) {
    const int pid = MatcherTestAccess::backendPid(matcher);
    ASSERT_NE(pid, 0);
    pg_test::exec("postgres", "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  }

  std::string database;
  std::vector<std::string> databases;
  matcher_test::RecordingLogger log;
  matcher_test::RecordingLogger writerLog;
  Pause first;
  Pause second;
  std::vector<std::unique_ptr<CppMatcher>> matchers;
};

TEST_F(PostgresSyncTest, ChangesMadeWhileACollectionLoadsReachTheLoadedCollection) {
  CppMatcher& writer = openMatcher(writerLog, database, "c");
  const std::string a = enroll(writer, 0.9f, "a");
  enroll(writer, 0.8f, "b");
  CppMatcher& reader = newMatcher(log, database);
  std::atomic<bool> threadWaits{false};
  Pellucor::testHook::set([&](Point point, const Pellucor::Matcher* matcher) {
    if (matcher != &reader) return;
    if (point == Point::loadReturned) first.hold();
    if (point == Point::awaitingInstall) threadWaits = true;
  });
  Pellucor::ErrorCode loaded = Pellucor::OPERATION_FAILED;
  std::thread loading([&] { loaded = reader.createLoadCollection("c"); });
  ASSERT_TRUE(first.waitReached());

  // Committed after the read and before the loaded records are in force.
  const std::string x = enroll(writer, 0.7f, "x");
  ASSERT_EQ(writer.removeByUUID(a), Pellucor::SUCCESS);
  ASSERT_EQ(writer.removeByIdentity("b"), Pellucor::SUCCESS);
  enroll(writer, 0.6f, "y");
  // Either the reader's thread holds back until the move-in, or it has applied the changes to
  // the collection that the move-in replaces.
  EXPECT_TRUE(eventually([&] { return threadWaits || holds(reader, x); }));
  first.release();
  loading.join();
  ASSERT_EQ(loaded, Pellucor::SUCCESS);
  expectConverges(reader, database, "c");
}

TEST_F(PostgresSyncTest, SwitchingDatabaseKeepsNoRecordOfThePreviousOne) {
  CppMatcher& writer = openMatcher(writerLog, database, "c");
  CppMatcher& reader = openMatcher(log, database, "c");
  const std::string a = enroll(writer, 0.9f, "a");
  ASSERT_TRUE(eventually([&] { return holds(reader, a); }));
  // A poll of the previous database holds a change while the switch runs, and goes on once
  // the switch ends the handler.
  Pellucor::testHook::set([&](Point point, const Pellucor::Matcher* matcher) {
    if (matcher != &reader) return;
    if (point == Point::changesCollected) first.hold();
    if (point == Point::handlerEnding) first.release();
  });
  enroll(writer, 0.7f, "x");
  ASSERT_TRUE(first.waitReached());
  const std::string other = newDatabase();
  ASSERT_EQ(reader.createDatabaseConnection(databaseText(other)), Pellucor::SUCCESS);
  EXPECT_TRUE(MatcherTestAccess::records(reader).empty())
      << describe(contentOf(MatcherTestAccess::records(reader)));

  ASSERT_EQ(reader.createLoadCollection("c"), Pellucor::SUCCESS);
  CppMatcher& otherWriter = openMatcher(writerLog, other, "c");
  enroll(otherWriter, 0.5f, "there");
  enroll(writer, 0.4f, "not there");
  expectConverges(reader, other, "c");
}

TEST_F(PostgresSyncTest, AReconnectReloadLetsSearchesRunAndMissesNoChange) {
  CppMatcher& writer = openMatcher(writerLog, database, "c");
  CppMatcher& reader = openMatcher(log, database, "c");
  const std::string a = enroll(writer, 0.9f, "a");
  const std::string b = enroll(writer, 0.8f, "b");
  ASSERT_TRUE(eventually([&] { return holds(reader, a) && holds(reader, b); }));
  // The reader's first probe fixes its metadata, which takes the store while it is connected.
  Pellucor::Candidate candidate{};
  bool found = false;
  reader.identifyTopCandidate(templateFor(0.9f), candidate, found, 0.5f);
  Pellucor::testHook::set([&](Point point, const Pellucor::Matcher* matcher) {
    if (matcher == &reader && point == Point::reloadRead) first.hold();
  });
  terminateConnectionOf(reader);
  ASSERT_TRUE(first.waitReached()) << log.text();

  // The reload has read the table; searches still run, on the collection held so far.
  const bool searchable = MatcherTestAccess::searchCouldStart(reader);
  EXPECT_TRUE(searchable);
  if (searchable) {
    found = false;
    reader.identifyTopCandidate(templateFor(0.9f), candidate, found, 0.5f);
    EXPECT_TRUE(found);
    EXPECT_EQ(candidate.uuid, a);
  }
  // Committed after the reload's read.
  enroll(writer, 0.7f, "x");
  ASSERT_EQ(writer.removeByUUID(a), Pellucor::SUCCESS);
  first.release();
  ASSERT_TRUE(eventually([&] { return log.count("Reconnected to the collection database") == 1; }))
      << log.text();
  expectConverges(reader, database, "c");
}

TEST_F(PostgresSyncTest, AReconnectReloadWithoutAMetadataRowKeepsTheCollection) {
  CppMatcher& writer = openMatcher(writerLog, database, "c");
  CppMatcher& reader = openMatcher(log, database, "c");
  enroll(writer, 0.9f, "a");
  enroll(writer, 0.8f, "b");
  expectConverges(reader, database, "c");
  pg_test::exec(database, "DELETE FROM c_metadata");
  terminateConnectionOf(reader);
  ASSERT_TRUE(eventually([&] { return log.count("Reconnected to the collection database") == 1; }))
      << log.text();
  expectConverges(reader, database, "c");
  // And listens again.
  enroll(writer, 0.7f, "x");
  expectConverges(reader, database, "c");
}

TEST_F(PostgresSyncTest, ReplacingTheConnectionOfALoadedStore) {
  CppMatcher& writer = openMatcher(writerLog, database, "c");
  CppMatcher& reader = openMatcher(log, database, "c");
  enroll(writer, 0.9f, "a");

  // A refused switch leaves the loaded collection, its connection and its listener in place.
  EXPECT_THROW(reader.createDatabaseConnection("host=/nonexistent port=1 dbname=other"), pqxx::failure);
  EXPECT_TRUE(MatcherTestAccess::handlerExists(reader));
  enroll(writer, 0.8f, "b");
  expectConverges(reader, database, "c");
  enroll(reader, 0.7f, "still here");
  expectConverges(writer, database, "c");

  // A switch that succeeds ends the handler; nothing listens until the next load.
  const std::string other = newDatabase();
  ASSERT_EQ(reader.createDatabaseConnection(databaseText(other)), Pellucor::SUCCESS);
  EXPECT_TRUE(MatcherTestAccess::records(reader).empty());
  EXPECT_FALSE(MatcherTestAccess::handlerExists(reader));
  ASSERT_EQ(reader.createLoadCollection("c"), Pellucor::SUCCESS);
  EXPECT_TRUE(MatcherTestAccess::handlerExists(reader));
  CppMatcher& otherWriter = openMatcher(writerLog, other, "c");
  enroll(otherWriter, 0.6f, "there");
  expectConverges(reader, other, "c");

  // What the first database saw meanwhile comes back with a later load of it.
  enroll(writer, 0.5f, "meanwhile");
  ASSERT_EQ(reader.createDatabaseConnection(databaseText(database)), Pellucor::SUCCESS);
  ASSERT_EQ(reader.createLoadCollection("c"), Pellucor::SUCCESS);
  expectConverges(reader, database, "c");
}

// A LISTEN beside the store, recording what it sends.
class Listener : public pqxx::notification_receiver {
 public:
  Listener(pqxx::connection& connection, const std::string& channel)
      : pqxx::notification_receiver(connection, channel) {}
  void operator()(const std::string& payload, int /*backendPid*/) override {
    heard.emplace_back(channel(), payload);
  }
  std::vector<std::pair<std::string, std::string>> heard;
};

TEST_F(PostgresSyncTest, EachChangeSendsItsPayloadOnTheCollectionsChannel) {
  const std::string collection = "front \"door\" ' x";
  PostgresDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(databaseText(database)));
  std::vector<DbManager::Record> records;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(records, metadata, collection));
  pqxx::connection connection(databaseText(database));
  Listener listener(connection, collection);

  std::string uuid;
  ASSERT_TRUE(store.writeCollectionMetadata({2, "lite", {false}}));
  ASSERT_TRUE(store.enrollIdentity(templateFor(0.5f), "mary  ann", uuid));
  ASSERT_TRUE(store.removeByUUID(uuid));
  ASSERT_TRUE(store.removeByIdentity("mary  ann"));
  const std::string fingerprint = store.getFingerprint();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {collection, fingerprint + " insert_template " + uuid + " "},
      {collection, fingerprint + " delete_by_uuid " + uuid},
      {collection, fingerprint + " delete_by_identity mary  ann"},
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listener.heard.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    connection.await_notification(0, 100000);
  }
  // The metadata write sent nothing: a notification of it would have come first.
  EXPECT_EQ(listener.heard, expected);
  EXPECT_NE(fingerprint.find(std::to_string(getppid())), std::string::npos);
}

TEST_F(PostgresSyncTest, LocalAndRemoteChangesAtOnceEndEqualToTheTable) {
  CppMatcher& local = openMatcher(log, database, "busy");
  pg_test::Peer peer(databaseText(database), "busy");
  ASSERT_EQ(peer.ask(""), "ready");
  std::atomic<bool> changing{true};
  std::thread remote([&] {
    for (int i = 0; i < 24; ++i) {
      const std::string uuid = peer.ask("enroll 0.3 remote " + std::to_string(i));
      if (i % 3 == 2) peer.ask("remove_uuid " + uuid);
      if (i % 8 == 7) peer.ask("remove_identity local 0 " + std::to_string(i));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 24; ++i) {
        const std::string identity = "local " + std::to_string(t) + " " + std::to_string(i);
        std::string uuid;
        EXPECT_EQ(local.enrollIdentity(templateFor(0.5f), identity, uuid), Pellucor::SUCCESS);
        if (i % 2 == 1) {
          EXPECT_EQ(local.removeByUUID(uuid), Pellucor::SUCCESS);
        }
        if (i % 6 == 5) {
          EXPECT_EQ(local.removeByIdentity("remote " + std::to_string(i)), Pellucor::SUCCESS);
        }
      }
    });
  }
  std::thread searching([&] {
    while (changing) {
      Pellucor::Candidate candidate{};
      bool found = false;
      local.identifyTopCandidate(templateFor(0.5f), candidate, found, 0.0f);
    }
  });
  remote.join();
  for (std::thread& writer : writers) writer.join();
  changing = false;
  searching.join();

  expectConverges(local, database, "busy");
  std::vector<std::string> stored;
  for (const auto& record : tableContent(database, "busy")) stored.push_back(std::get<0>(record));
  EXPECT_TRUE(eventually([&] { return peer.uuids() == stored; }));
}

// Searches on four threads at once keep the matcher's lock shared almost all the time; a
// change waiting for it exclusively must still get in, so that another process's removal stops
// matching within a poll and a local enrolment is not held up by the searches.
TEST_F(PostgresSyncTest, RemovalsReachAProcessSearchingOnFourThreadsWithinAPoll) {
  constexpr int kPollMilliseconds = 300;
  setenv("PELLUCOR_NOTIFICATION_POLL_MS", std::to_string(kPollMilliseconds).c_str(), 1);
  const int slowdown = pellucor_test::emulationSlowdown();
  const int removals = pellucor_test::underEmulation() ? 6 : 20;
  CppMatcher& searcher = openMatcher(log, database, "door");
  fillCollection(database, "door", pellucor_test::underEmulation() ? 500 : 5000);
  ASSERT_EQ(searcher.createLoadCollection("door"), Pellucor::SUCCESS);
  pg_test::Peer remover(databaseText(database), "door");
  ASSERT_EQ(remover.ask(""), "ready");
  std::vector<std::string> uuids;
  for (int i = 0; i < removals; ++i) {
    uuids.push_back(remover.ask("enroll 0.6 person " + std::to_string(i)));
    ASSERT_EQ(uuids.back().size(), 36u) << uuids.back();
  }
  ASSERT_TRUE(eventually([&] { return holds(searcher, uuids.back()); }));

  std::atomic<bool> searching{true};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&] {
      while (searching) {
        Pellucor::Candidate candidate{};
        bool found = false;
        searcher.identifyTopCandidate(templateFor(0.6f), candidate, found, 0.5f);
      }
    });
  }
  double slowestRemoval = 0;
  double slowestEnrolment = 0;
  for (int i = 0; i < removals; ++i) {
    ASSERT_EQ(remover.ask("remove_uuid " + uuids[i]), "0");
    const auto removed = std::chrono::steady_clock::now();
    eventually([&] { return !holds(searcher, uuids[i]); }, std::chrono::seconds(30 * slowdown));
    slowestRemoval = std::max(slowestRemoval, secondsSince(removed));
    const auto enrolling = std::chrono::steady_clock::now();
    enroll(searcher, 0.3f, "local " + std::to_string(i));
    slowestEnrolment = std::max(slowestEnrolment, secondsSince(enrolling));
  }
  searching = false;
  for (std::thread& thread : searchers) thread.join();
  std::printf(
      "slowest removal to reach the searching process: %.3f s (poll %d ms); slowest "
      "local enrolment: %.3f s\n",
      slowestRemoval, kPollMilliseconds, slowestEnrolment);
  EXPECT_LT(slowestRemoval, (kPollMilliseconds / 1000.0 + 1.0) * slowdown);
  EXPECT_LT(slowestEnrolment, 1.0 * slowdown);
  expectConverges(searcher, database, "door");
}

// Four processes enrol at once into one large collection; each applies the three others'
// enrolments as they come and holds exactly the table's rows a few seconds after the last.
TEST_F(PostgresSyncTest, FourWritersIntoALargeCollectionConvergeSoonAfterTheLast) {
  constexpr int kPollMilliseconds = 1000;
  setenv("PELLUCOR_NOTIFICATION_POLL_MS", std::to_string(kPollMilliseconds).c_str(), 1);
  const bool emulated = pellucor_test::underEmulation();
  const int stored = emulated ? 2000 : 20000;
  const int each = emulated ? 100 : 1000;
  openMatcher(log, database, "hall");
  fillCollection(database, "hall", stored);
  std::vector<std::unique_ptr<pg_test::Peer>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::make_unique<pg_test::Peer>(databaseText(database), "hall"));
  }
  for (auto& writer : writers) ASSERT_EQ(writer->ask(""), "ready");
  // Told and answered on threads of their own, so that no pipe fills up while the other
  // side waits.
  std::vector<std::thread> tellers;
  for (int w = 0; w < 4; ++w) {
    tellers.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        writers[w]->tell("enroll 0.5 writer " + std::to_string(w) + " " + std::to_string(i));
      }
    });
  }
  // Each answers its enrolments in order, so the last answer of each ends its run.
  std::vector<std::thread> readers;
  std::atomic<int> refused{0};
  for (auto& writer : writers) {
    readers.emplace_back([&, peer = writer.get()] {
      for (int i = 0; i < each; ++i) {
        if (peer->ask("").size() != 36) ++refused;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (std::thread& teller : tellers) teller.join();
  const auto last = std::chrono::steady_clock::now();
  ASSERT_EQ(refused, 0);
  const std::string expected = std::to_string(stored + 4 * each);
  std::vector<double> converged(4, -1);
  const auto deadline = last + std::chrono::seconds(120 * pellucor_test::emulationSlowdown());
  for (;;) {
    bool all = true;
    for (int w = 0; w < 4; ++w) {
      if (converged[w] >= 0) continue;
      if (writers[w]->ask("size") == expected) {
        converged[w] = secondsSince(last);
      } else {
        all = false;
      }
    }
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double slowest = *std::max_element(converged.begin(), converged.end());
  std::printf("4 x %d enrolments into %d: converged %.2f %.2f %.2f %.2f s after the last\n", each, stored,
              converged[0], converged[1], converged[2], converged[3]);
  for (double seconds : converged) EXPECT_GE(seconds, 0) << "did not converge";
  EXPECT_LT(slowest, (kPollMilliseconds / 1000.0 + 6.0) * pellucor_test::emulationSlowdown());
  std::vector<std::string> tableUUIDs;
  for (const auto& record : tableContent(database, "hall")) tableUUIDs.push_back(std::get<0>(record));
  EXPECT_EQ(tableUUIDs.size(), static_cast<size_t>(stored + 4 * each));
}

}  // namespace
