// The PostgreSQL collection store and its change notifications against a real server. Tests
// that need the server skip when PELLUCOR_TEST_PG is not set.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
#include "matcher/cpp/cppmatcher.h"
#include "matcher/postgresDbManager.h"
#include "matcher_test_support.h"
#include "peer_process.h"
#include "pg_test_support.h"

namespace {

using Pellucor::Candidate;
using Pellucor::CppMatcher;
using Pellucor::DbManager;
using Pellucor::PostgresDbManager;
using pg_test::databaseText;
using pg_test::eventually;

using matcher_test::enroll;
using matcher_test::postgresOptions;
using matcher_test::templateFor;

// UUIDs of the matcher's collection; every test identity is used once.
std::vector<std::string> uuidsOf(CppMatcher& matcher) {
  std::vector<Candidate> candidates;
  bool found = false;
  // Probes with the value-1.0 template, a limit of a million and a threshold of -2.0, so every
  // stored record comes back as a candidate. identifyTopCandidates keeps one candidate per
  // identity, which is why each record needs its own identity.
  matcher.identifyTopCandidates(templateFor(1.0f), candidates, found, 1000000, -2.0f);
  std::vector<std::string> uuids;
  for (const Candidate& candidate : candidates) uuids.push_back(candidate.uuid);
  // Sorted by UUID rather than left in score order, so two collections can be compared with ==
  // whatever their scores.
  std::sort(uuids.begin(), uuids.end());
  return uuids;
}

// Runs a fresh probe on every call, so it can serve as an eventually() condition that sees
// notifications applied in between.
bool holds(CppMatcher& matcher, const std::string& uuid) {
  const std::vector<std::string> uuids = uuidsOf(matcher);
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

// One parser case: `message` is compared only when it is non-null and the case is expected to
// throw.
struct ParseCase {
  const char* text;
  const char* result;  // null: an error
  const char* message;
};

// The cases trace the rule: items are split on single spaces, each item needs an '=', and the
// first "dbname=" item wins, keeping everything after its first '=' ("dbname=a=b" gives "a=b"). A
// double or leading space gives an empty item. A tab is no separator, so "host=x\tdbname=f" is one
// item with no dbname. The key is case-sensitive.
TEST(PostgresConnectionText, ParsesTheFirstDbnameItem) {
  const ParseCase cases[] = {
      {"host=db dbname=faces user=u", "faces", nullptr},
      {"dbname=faces bare", "faces", nullptr},
      {"dbname=a=b", "a=b", nullptr},
      {"host=x dbname=f ", "f", nullptr},
      {"dbname=", "", nullptr},
      {"bare dbname=faces", nullptr, "Error, poorly formed database connection string: bare"},
      {"host=x  dbname=f", nullptr, "Error, poorly formed database connection string: "},
      {" dbname=f", nullptr, "Error, poorly formed database connection string: "},
      {"dbname =f", nullptr, "Error, poorly formed database connection string: dbname"},
      {"", nullptr, "Error, must specify database name"},
      {"host=x user=y", nullptr, "Error, must specify database name"},
      {"host=x\tdbname=f", nullptr, "Error, must specify database name"},
      {"DBNAME=f", nullptr, "Error, must specify database name"},
  };
  // A case with a result fails if the parser throws, and a case without one fails if it returns.
  for (const ParseCase& c : cases) {
    try {
      const std::string name = PostgresDbManager::parseConnectionString(c.text);
      EXPECT_NE(c.result, nullptr) << "'" << c.text << "' gave " << name;
      if (c.result != nullptr) {
        EXPECT_EQ(name, c.result) << c.text;
      }
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(c.result, nullptr) << "'" << c.text << "' threw " << error.what();
      if (c.message != nullptr) {
        EXPECT_STREQ(error.what(), c.message) << c.text;
      }
    }
  }
}

// Each refusal here must come before any contact with the server, since "/nonexistent" could not
// be reached.
TEST(PostgresConnectionText, RefusedBeforeAnyServerContact) {
  matcher_test::RecordingLogger log;
  CppMatcher matcher(postgresOptions(), log.logger);
  // The upper-case "Faces" is refused with a code and a single error line, not an exception.
  EXPECT_EQ(matcher.createDatabaseConnection("host=/nonexistent dbname=Faces"),
            Pellucor::DATABASE_CONNECTION_FAILED);
  EXPECT_EQ(log.count("error Database name must be all lowercase"), 1u);
  // A text with no dbname throws rather than returning a code.
  EXPECT_THROW(matcher.createDatabaseConnection("host=/nonexistent"), std::runtime_error);
  // With no connection made, a load fails with a code.
  EXPECT_EQ(matcher.createLoadCollection("faces"), Pellucor::COLLECTION_LOAD_FAILED);
  // A server that is not there: the client library's exception.
  EXPECT_THROW(matcher.createDatabaseConnection("host=/nonexistent port=1 dbname=faces"), pqxx::failure);
  EXPECT_EQ(matcher.createLoadCollection("faces"), Pellucor::COLLECTION_LOAD_FAILED);
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this skips, `database` stays empty and TearDown returns before touching the server.
    PELLUCOR_REQUIRE_POSTGRES();
    // A 100 ms notification poll keeps the propagation tests quick. The variable is set for the
    // whole process; the test at 706 unsets it.
    setenv("PELLUCOR_NOTIFICATION_POLL_MS", "100", 1);
    // A random name keeps concurrent test runs on one server apart.
    database = pg_test::uniqueName("db");
  }
  void TearDown() override {
    // The matchers go first, closing their sessions and listening threads before the database is
    // dropped.
    matchers.clear();
    if (database.empty() || pg_test::serverText().empty()) return;
    // WITH (FORCE) ends any session still on the database. Errors are swallowed so cleanup never
    // fails a test.
    try {
      pqxx::connection connection(databaseText("postgres"));
      pqxx::nontransaction work(connection);
      work.exec("DROP DATABASE IF EXISTS " + work.quote_name(database) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }

  // The fixture owns each matcher through a unique_ptr, so the returned reference survives later
  // pushes into the vector.
  CppMatcher& openMatcher(const std::string& collection, matcher_test::RecordingLogger& log) {
    matchers.push_back(std::make_unique<CppMatcher>(postgresOptions(), log.logger));
    CppMatcher& matcher = *matchers.back();
    // The first connection to a fresh name also creates the database, as the next test checks.
    EXPECT_EQ(matcher.createDatabaseConnection(databaseText(database)), Pellucor::SUCCESS);
    EXPECT_EQ(matcher.createLoadCollection(collection), Pellucor::SUCCESS);
    return matcher;
  }
  long rows(const std::string& table) {
    // The name is put between double quotes as given; a name holding a double quote must already
    // have it doubled, as at 506.
    return pg_test::exec(database, "SELECT count(*) FROM \"" + table + "\"")[0][0].as<long>();
  }

  std::string database;
  // Two loggers, so the lines of a writer and a reader can be counted apart.
  matcher_test::RecordingLogger log;
  matcher_test::RecordingLogger otherLog;
  std::vector<std::unique_ptr<CppMatcher>> matchers;
};

TEST_F(PostgresTest, CreatesTheDatabaseAndANewCollection) {
  // The database must not exist yet, so the connection below is what creates it.
  EXPECT_TRUE(
      pg_test::exec("postgres", "SELECT 1 FROM pg_database WHERE datname = '" + database + "'").empty());
  PostgresDbManager store(log.logger);
  // The store reports itself uninitialized until a connection succeeds.
  EXPECT_FALSE(store.isInitialized());
  ASSERT_TRUE(store.createConnection(databaseText(database)));
  EXPECT_TRUE(store.isInitialized());
  EXPECT_EQ(pg_test::exec("postgres", "SELECT 1 FROM pg_database WHERE datname = '" + database + "'").size(),
            1u);
  // Connecting again only connects.
  ASSERT_TRUE(store.createConnection(databaseText(database)));

  std::vector<DbManager::Record> collection;
  // Stale values are filled in to show that a new collection resets the metadata to zero, empty
  // and false.
  DbManager::CollectionMetadata metadata{9, "stale", {true}};
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "faces"));
  EXPECT_EQ(metadata.templateSize, 0u);
  EXPECT_EQ(metadata.modelName, "");
  EXPECT_FALSE(metadata.modelOptions.matchSpeedOpt);
  const pqxx::result tables =
      pg_test::exec(database,
                    "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY "
                    "table_name");
  // A collection is two tables: its own and "<name>_metadata".
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0][0].as<std::string>(), "faces");
  EXPECT_EQ(tables[1][0].as<std::string>(), "faces_metadata");

  // An upper-case name is refused and logged once. The enrolment below still lands in "faces", so
  // the refusal did not move the store.
  EXPECT_FALSE(store.createLoadCollection(collection, metadata, "Faces"));
  EXPECT_EQ(log.count("error Collection name must be all lowercase"), 1u);
  std::string uuid;
  ASSERT_TRUE(store.enrollIdentity(templateFor(0.5f), "still faces", uuid));
  EXPECT_EQ(rows("faces"), 1);
}

// The server refuses CREATE DATABASE once another session has stayed on "template1" for five
// seconds, as any client there, or a store that fell back to "template1", may; the store tries
// again instead of failing.
TEST_F(PostgresTest, CreatesTheDatabaseOnceAnotherSessionLeavesTemplate1) {
  // This session holds "template1" open; the thread drops it after 5.5 s, past the server's
  // five-second wait.
  auto holder = std::make_unique<pqxx::connection>(databaseText("template1"));
  std::thread releasing([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    holder.reset();
  });
  PostgresDbManager store(log.logger);
  bool connected = false;
  // createConnection must keep retrying while CREATE DATABASE is refused, and neither throw nor
  // give up.
  EXPECT_NO_THROW(connected = store.createConnection(databaseText(database)));
  // The join comes before `holder` leaves scope, since the thread captured it by reference.
  releasing.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(pg_test::exec("postgres", "SELECT 1 FROM pg_database WHERE datname = '" + database + "'").size(),
            1u);
}

TEST_F(PostgresTest, LoadsWhatWasEnrolledWithQuotesAndSpaces) {
  // Double and single quotes and spaces in the name test that every statement quotes it.
  CppMatcher& writer = openMatcher("front \"door\" ' x", log);
  const std::string a = enroll(writer, 0.9f, "o'neil");
  const std::string b = enroll(writer, 0.5f, "mary ann \"jr\"");
  // An empty identity is accepted and stored.
  const std::string c = enroll(writer, 0.1f, "");
  // A second matcher loads what the first wrote.
  CppMatcher& reader = openMatcher("front \"door\" ' x", otherLog);
  std::vector<std::string> expected = {a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uuidsOf(reader), expected);
  Candidate candidate{};
  bool found = false;
  reader.identifyTopCandidate(templateFor(0.9f), candidate, found, 0.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.identity, "o'neil");
  ASSERT_EQ(reader.removeByIdentity("o'neil"), Pellucor::SUCCESS);
  ASSERT_EQ(reader.removeByIdentity("mary ann \"jr\""), Pellucor::SUCCESS);
  // In SQL the name's double quotes are doubled; one row, the empty identity's, is left.
  EXPECT_EQ(rows("front \"\"door\"\" ' x"), 1);
  // The metadata came back: the first row the server returns.
  std::string uuid;
  // The loaded metadata fixes two-value templates, so a one-value template throws.
  EXPECT_THROW(reader.enrollIdentity(matcher_test::faceprint({1.0f}), "x", uuid), std::runtime_error);
}

TEST_F(PostgresTest, LoadingReadsTheFirstMetadataRowAndNeedsOne) {
  PostgresDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(databaseText(database)));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  std::string uuid;
  // An enrolment straight through the store writes a row but no metadata row.
  ASSERT_TRUE(store.enrollIdentity(templateFor(0.5f), "a", uuid));
  // No metadata row: nothing is read and the metadata stays.
  metadata = {3, "keep", {true}};
  // Prefilled metadata, so it shows whether the load overwrote it.
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  // Even the enrolled row is not read when the metadata row is missing.
  EXPECT_TRUE(collection.empty());
  EXPECT_EQ(metadata.modelName, "keep");
  ASSERT_TRUE(store.writeCollectionMetadata({2, "lite", {false}}));
  // Two metadata rows; the load below takes the first one returned, here the first one inserted.
  ASSERT_TRUE(store.writeCollectionMetadata({64, "qzv4", {true}}));
  EXPECT_EQ(rows("c_metadata"), 2);
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection[0].uuid, uuid);
  EXPECT_EQ(metadata.templateSize, 2u);
  EXPECT_EQ(metadata.modelName, "lite");
  EXPECT_FALSE(metadata.modelOptions.matchSpeedOpt);
}

// A stored row that is no template fails the load with a code, never an exception: the rows
// that can be read are loaded and searchable, and the collection refuses every change until a
// load succeeds, so that nothing is acknowledged that no process could load.
TEST_F(PostgresTest, ARowThatIsNoTemplateFailsTheLoadAndRefusesChanges) {
  CppMatcher& writer = openMatcher("c", log);
  const std::string before = enroll(writer, 0.5f, "before");
  // A 511-byte template is the wrong size for the collection's two-value templates.
  pg_test::exec(database,
                "INSERT INTO c (uuid, identity, template) VALUES ('u-bad', 'bad', "
                "decode(repeat('00', 511), 'hex'))");
  // The writer loaded before the bad row appeared, so it still accepts changes.
  const std::string after = enroll(writer, 0.6f, "after");
  {
    PostgresDbManager store(otherLog.logger);
    ASSERT_TRUE(store.createConnection(databaseText(database)));
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    // The store reports failure yet fills in the two readable rows.
    EXPECT_FALSE(store.createLoadCollection(collection, metadata, "c"));
    ASSERT_EQ(collection.size(), 2u);
    // The log line names the UUID, identity, collection and byte count of the unreadable row.
    EXPECT_EQ(otherLog.count("error Stored template u-bad of identity bad in collection c cannot "
                             "be read: template is of unexpected size 511 bytes"),
              1u)
        << otherLog.text();
  }
  CppMatcher reader(postgresOptions(), otherLog.logger);
  ASSERT_EQ(reader.createDatabaseConnection(databaseText(database)), Pellucor::SUCCESS);
  EXPECT_EQ(reader.createLoadCollection("c"), Pellucor::COLLECTION_LOAD_FAILED);
  Candidate candidate{};
  bool found = false;
  // At threshold 0.99 the exact template is still found, so the rows that were read are
  // searchable.
  reader.identifyTopCandidate(templateFor(0.6f), candidate, found, 0.99f);
  EXPECT_TRUE(found);
  EXPECT_EQ(candidate.uuid, after);
  std::string uuid;
  // Enrolment and both removals are refused until a load succeeds.
  EXPECT_EQ(reader.enrollIdentity(templateFor(0.7f), "refused", uuid), Pellucor::ENROLLMENT_FAILED);
  EXPECT_EQ(reader.removeByUUID(before), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(reader.removeByIdentity("before"), Pellucor::OPERATION_FAILED);
  // Three rows, including the bad one: nothing was written or deleted.
  EXPECT_EQ(rows("c"), 3);

  pg_test::exec(database, "DELETE FROM c WHERE uuid = 'u-bad'");
  // Once the bad row is gone the load succeeds and changes are accepted again.
  ASSERT_EQ(reader.createLoadCollection("c"), Pellucor::SUCCESS);
  // 36 characters is the text form of a UUID.
  EXPECT_EQ(enroll(reader, 0.7f, "taken").size(), 36u);
  EXPECT_EQ(reader.removeByUUID(before), Pellucor::SUCCESS);
  EXPECT_EQ(rows("c"), 2);
}

TEST_F(PostgresTest, AnnouncesOnlyLoadsAboveTenThousandTemplates) {
  const std::string line = "info Loading 10001 templates from database into memory. This could take a while";
  CppMatcher& writer = openMatcher("big", log);
  enroll(writer, 0.5f, "first");
  // Rows 2 to 10000 raise the count to exactly 10000. Each takes the same 8-byte template, the
  // size of a two-value one.
  pg_test::exec(database,
                "INSERT INTO big (uuid, identity, template) SELECT 'u' || i, 'id' || i, "
                "decode('0000803f00000000', 'hex') FROM generate_series(2, 10000) AS i");
  CppMatcher& reader = openMatcher("big", otherLog);
  // 10000 templates load without the announcement.
  EXPECT_EQ(otherLog.text().find("Loading"), std::string::npos);
  pg_test::exec(database,
                "INSERT INTO big (uuid, identity, template) VALUES ('last', 'last', "
                "decode('0000803f00000000', 'hex'))");
  // With the 10001st row the reload announces itself exactly once.
  ASSERT_EQ(reader.createLoadCollection("big"), Pellucor::SUCCESS);
  EXPECT_EQ(otherLog.count(line), 1u) << otherLog.text();
  EXPECT_EQ(uuidsOf(reader).size(), 10001u);
}

TEST_F(PostgresTest, FailedChangesReturnFalseAndStillAFreshUUID) {
  PostgresDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(databaseText(database)));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  // Removing an identity or UUID that is not stored succeeds as a no-op.
  EXPECT_TRUE(store.removeByIdentity("nobody"));
  EXPECT_TRUE(store.removeByUUID("not-stored"));
  // With the table dropped, every later write fails.
  pg_test::exec(database, "DROP TABLE c");
  std::string first, second;
  // Each failed enrolment still hands back a new 36-character UUID, different from the last.
  EXPECT_FALSE(store.enrollIdentity(templateFor(0.5f), "x", first));
  EXPECT_FALSE(store.enrollIdentity(templateFor(0.5f), "x", second));
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.removeByIdentity("x"));
  // Each of the three failures logs at least one warning.
  EXPECT_GE(log.count("warning"), 3u) << log.text();
}

TEST_F(PostgresTest, ChangesReachTheOtherMatcherButNotTheSender) {
  CppMatcher& a = openMatcher("shared", log);
  CppMatcher& b = openMatcher("shared", otherLog);
  const std::string one = enroll(a, 0.9f, "one");
  const std::string spaced = enroll(a, 0.8f, "  mary  ann ");
  const std::string empty = enroll(a, 0.7f, "");
  // B gets A's three enrolments only through notifications.
  ASSERT_TRUE(eventually([&] { return uuidsOf(b).size() == 3; })) << uuidsOf(b).size();
  Candidate candidate{};
  bool found = false;
  b.identifyTopCandidate(templateFor(0.8f), candidate, found, 0.0f);
  EXPECT_EQ(candidate.identity, "  mary  ann ");
  EXPECT_EQ(candidate.uuid, spaced);

  // Removals by identity, white space and emptiness included, and by UUID.
  ASSERT_EQ(b.removeByIdentity("  mary  ann "), Pellucor::SUCCESS);
  // An empty identity is removed like any other.
  ASSERT_EQ(b.removeByIdentity(""), Pellucor::SUCCESS);
  // A applies B's removals, leaving only "one".
  ASSERT_TRUE(eventually([&] { return uuidsOf(a) == std::vector<std::string>{one}; }));
  ASSERT_EQ(b.removeByUUID(one), Pellucor::SUCCESS);
  ASSERT_TRUE(eventually([&] { return uuidsOf(a).empty(); }));

  // The sender's own notification comes back to it and adds no second record.
  const std::string own = enroll(a, 0.6f, "own");
  // Once B holds the record, the notification has been sent. The 400 ms below gives A four poll
  // periods to receive its own copy.
  ASSERT_TRUE(eventually([&] { return holds(b, own); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<Candidate> candidates;
  a.identifyTopCandidates(templateFor(0.6f), candidates, found, 10, -2.0f);
  ASSERT_EQ(candidates.size(), 1u);
  // identifyTopCandidates keeps one per identity; count records with top-1 after removal.
  ASSERT_EQ(a.removeByUUID(own), Pellucor::SUCCESS);
  // At threshold -2.0, any record left under "own" would be found.
  a.identifyTopCandidate(templateFor(0.6f), candidate, found, -2.0f);
  EXPECT_FALSE(found);

  // A rolled-back enrolment reaches nobody: a deferred trigger refuses it at commit, after
  // its row and its notification were sent.
  pg_test::exec(database,
                "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.identity = 'refused' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; "
                "END $$; CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON shared DEFERRABLE "
                "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()");
  std::string uuid;
  // The deferred trigger fails the commit, which reaches the caller as pqxx::failure, not a code.
  EXPECT_THROW(a.enrollIdentity(templateFor(0.5f), "refused", uuid), pqxx::failure);
  // The rolled-back record was not kept in A's memory.
  EXPECT_FALSE(holds(a, uuid));
  const std::string after = enroll(a, 0.4f, "after");
  ASSERT_TRUE(eventually([&] { return holds(b, after); }));
  // B holds only "after": the notification for "refused" went with the rolled-back transaction.
  EXPECT_EQ(uuidsOf(b), std::vector<std::string>{after});
  // The database holds just the one committed row.
  EXPECT_EQ(rows("shared"), 1);
}

TEST_F(PostgresTest, MalformedNotificationsChangeNothingAndPollingGoesOn) {
  CppMatcher& a = openMatcher("noisy", log);
  CppMatcher& b = openMatcher("noisy", otherLog);
  const std::string kept = enroll(a, 0.9f, "kept");
  ASSERT_TRUE(eventually([&] { return holds(b, kept); }));
  // A UUID that was never stored.
  const std::string missing = Pellucor::DbManager::generateUUID();
  // The store accepts payloads of exactly three words. "two words", the two four-word payloads and
  // "fp" are refused for size. The unknown verb has three words and is not among the size
  // refusals. The missing UUID passes the size check and fails at its lookup.
  for (const std::string& payload :
       {std::string("two words"), "fp insert_template " + kept + " extra",
        "fp delete_by_uuid " + kept + " extra", std::string("fp unknown_verb ") + kept,
        "fp insert_template " + missing + " ", std::string("fp")}) {
    // The channel is named after the collection; these payloads hold no single quote to escape.
    pg_test::exec(database, "NOTIFY noisy, '" + payload + "'");
  }
  const std::string later = enroll(a, 0.8f, "later");
  // A later real change still arrives, so polling went on after the bad payloads.
  ASSERT_TRUE(eventually([&] { return holds(b, later); }));
  // Neither matcher gained or lost a record from the noise.
  EXPECT_EQ(uuidsOf(b), uuidsOf(a));
  ASSERT_TRUE(eventually([&] {
    return otherLog.count("Unable to find template with UUID in database: " + missing) == 1;
  })) << otherLog.text();
  // Each refusal reaches the store's log with its payload.
  const std::string refused = "Error: Postgres notification payload of incorrect size, contains: ";
  for (const std::string& payload : {std::string("two words"), "fp insert_template " + kept + " extra",
                                     "fp delete_by_uuid " + kept + " extra", std::string("fp")}) {
    // The trailing newline makes each match exact. Without it, the line for "fp" would also match
    // the three lines whose payloads start with "fp ", and its count would be 4.
    EXPECT_EQ(otherLog.count(refused + payload + "\n"), 1u) << payload << "\n" << otherLog.text();
  }
  // A foreign removal by UUID is applied.
  pg_test::exec(database, "DELETE FROM noisy WHERE uuid = '" + kept + "'");
  // A removal from an unknown sender is applied by both matchers, including A, which wrote the
  // record.
  pg_test::exec(database, "NOTIFY noisy, 'someone-else delete_by_uuid " + kept + "'");
  ASSERT_TRUE(eventually([&] { return !holds(b, kept) && !holds(a, kept); }));
}

TEST_F(PostgresTest, SwitchingCollectionStopsListeningToThePreviousOne) {
  CppMatcher& a = openMatcher("first", log);
  CppMatcher& b = openMatcher("first", otherLog);
  // A now listens on "second" only.
  ASSERT_EQ(a.createLoadCollection("second"), Pellucor::SUCCESS);
  const std::string elsewhere = enroll(b, 0.5f, "elsewhere");
  // Five poll periods pass for a stray notification to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(uuidsOf(a).empty());
  // A did not even look up the UUIDs announced on "first".
  EXPECT_EQ(log.count("Unable to find template"), 0u) << log.text();
  ASSERT_EQ(b.createLoadCollection("second"), Pellucor::SUCCESS);
  const std::string there = enroll(b, 0.5f, "there");
  ASSERT_TRUE(eventually([&] { return holds(a, there); }));
  // A holds the record made on "second", and not the one from "first".
  EXPECT_FALSE(holds(a, elsewhere));
}

TEST_F(PostgresTest, TheThreadEndsAtOnceWithTheDefaultPeriod) {
  // Uses the store's default poll period instead of the fixture's 100 ms.
  unsetenv("PELLUCOR_NOTIFICATION_POLL_MS");
  CppMatcher& a = openMatcher("slow", log);
  const auto start = std::chrono::steady_clock::now();
  // Switching collections restarts the listening thread.
  ASSERT_EQ(a.createLoadCollection("slow2"), Pellucor::SUCCESS);
  // Destroying the matcher must stop that thread without waiting out the default period; five
  // seconds is the bound.
  matchers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

using pg_test::Peer;

TEST_F(PostgresTest, TwoProcessesOnOneCollectionStayInStep) {
  CppMatcher& local = openMatcher("people", log);
  const std::string before = enroll(local, 0.9f, "before");
  // The peer loads "people" in its own process; ask("") only reads its first line, "ready".
  Peer peer(databaseText(database), "people");
  ASSERT_EQ(peer.ask(""), "ready");
  // The peer loaded the record made before it started.
  EXPECT_EQ(peer.uuids(), std::vector<std::string>{before});

  const std::string mine = enroll(local, 0.8f, "mine");
  // The peer answers an enrol with the new UUID; the identity holds a single quote.
  const std::string theirs = peer.ask("enroll 0.7 their ' one");
  ASSERT_EQ(theirs.size(), 36u) << theirs;
  ASSERT_TRUE(eventually([&] { return holds(local, theirs); }));
  std::vector<std::string> all = {before, mine, theirs};
  std::sort(all.begin(), all.end());
  // The peer sees both its own record and the local ones.
  ASSERT_TRUE(eventually([&] { return peer.uuids() == all; }));
  EXPECT_EQ(uuidsOf(local), all);

  // The peer removes by identity and answers "0".
  EXPECT_EQ(peer.ask("remove_identity their ' one"), "0");
  ASSERT_EQ(local.removeByUUID(before), Pellucor::SUCCESS);
  ASSERT_TRUE(eventually([&] { return uuidsOf(local) == std::vector<std::string>{mine}; }));
  // Both processes converge on the one record left.
  ASSERT_TRUE(eventually([&] { return peer.uuids() == std::vector<std::string>{mine}; }));
}

// The server restarted under a running process: it reconnects and catches up with the
// changes it missed. Runs on a private server so that other tests keep theirs.
TEST(PostgresRestart, ReconnectsAndCatchesUp) {
  PELLUCOR_REQUIRE_POSTGRES();
  // The private server's files go in this directory.
  const TestDir tempDir("pellucor_pgrestart");
  const std::string dir = tempDir.path();
  const std::string script = std::string(PELLUCOR_SOURCE_DIR) + "/scripts/test_services.sh";
  const std::string start =
      "bash -c 'source " + script + " && pellucor_start_test_services " + dir + " >/dev/null'";
  const std::string stop =
      "bash -c 'source " + script + " && PELLUCOR_TEST_PG_DIR=" + dir + " pellucor_stop_test_services'";
  // Stops the private server however the test ends (before its directory goes), so a failed
  // assertion leaves no server running behind the test run.
  struct PrivateServer {
    // Destroyed before `tempDir`, which was declared earlier, so the server stops before its
    // directory is removed.
    std::string stop, dir;
    ~PrivateServer() {
      if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "could not stop %s\n", dir.c_str());
    }
  } server{stop, dir};
  // Starts a second server, separate from the shared one in PELLUCOR_TEST_PG.
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::string port;
  std::ifstream(dir + "/port") >> port;
  std::string sockets = dir + "/pgsocket";
  // The default socket path applies unless a socketdir file gives another.
  std::ifstream(dir + "/socketdir") >> sockets;
  const std::string text = "host=" + sockets + " port=" + port + " user=postgres dbname=restarted";
  // Set here as well, since this test has no fixture.
  setenv("PELLUCOR_NOTIFICATION_POLL_MS", "100", 1);
  {
    matcher_test::RecordingLogger log;
    CppMatcher matcher(postgresOptions(), log.logger);
    ASSERT_EQ(matcher.createDatabaseConnection(text), Pellucor::SUCCESS);
    ASSERT_EQ(matcher.createLoadCollection("faces"), Pellucor::SUCCESS);
    std::string first;
    ASSERT_EQ(matcher.enrollIdentity(templateFor(0.9f), "first", first), Pellucor::SUCCESS);

    // The stop and start run under a live matcher, cutting its session and listener.
    ASSERT_EQ(std::system(stop.c_str()), 0);
    ASSERT_EQ(std::system(start.c_str()), 0);
    // Made while the process was cut off: no notification will ever tell it.
    std::string missed;
    {
      matcher_test::RecordingLogger otherLog;
      // A separate store writes while the matcher is cut off, so the matcher can learn of it only
      // by reloading.
      PostgresDbManager other(otherLog.logger);
      ASSERT_TRUE(other.createConnection(text));
      std::vector<DbManager::Record> collection;
      DbManager::CollectionMetadata metadata;
      ASSERT_TRUE(other.createLoadCollection(collection, metadata, "faces"));
      ASSERT_TRUE(other.enrollIdentity(templateFor(0.5f), "missed", missed));
    }
    // Twenty seconds allow for reconnection and a full reload.
    ASSERT_TRUE(eventually([&] { return holds(matcher, missed); }, std::chrono::seconds(20))) << log.text();
    EXPECT_TRUE(holds(matcher, first));
    // Logged once the reload is in place; under emulation the line may come a moment after
    // the reloaded collection answers.
    const auto logLag = pellucor_test::underEmulation() ? std::chrono::seconds(5) : std::chrono::seconds(0);
    EXPECT_TRUE(eventually([&] { return log.count("Reconnected to the collection database") >= 1u; }, logLag))
        << log.text();
    // And changes work again, locally and remotely.
    std::string again;
    // Writes succeed again on the new session.
    EXPECT_EQ(matcher.enrollIdentity(templateFor(0.3f), "again", again), Pellucor::SUCCESS);
  }
}

}  // namespace

TEST_F(PostgresTest, ChangesBeforeALoadFailWithoutThrowing) {
  matchers.push_back(std::make_unique<CppMatcher>(postgresOptions(), log.logger));
  CppMatcher& matcher = *matchers.back();
  Candidate candidate{};
  // Starts true, to show the probe clears it.
  bool found = true;
  std::string uuid;
  // Round 0 has no connection; round 1 is connected but has loaded no collection. Both must give
  // codes, not exceptions.
  for (int connected = 0; connected < 2; ++connected) {
    if (connected == 1) {
      ASSERT_EQ(matcher.createDatabaseConnection(databaseText(database)), Pellucor::SUCCESS);
    }
    // The first probe fixes the metadata in memory although the store cannot write it.
    EXPECT_EQ(matcher.identifyTopCandidate(templateFor(0.5f), candidate, found, 0.1f), Pellucor::SUCCESS)
        << connected;
    EXPECT_FALSE(found);
    // The failed enrolment still returns a fresh UUID, used below to try a removal by UUID.
    EXPECT_EQ(matcher.enrollIdentity(templateFor(0.5f), "early", uuid), Pellucor::ENROLLMENT_FAILED)
        << connected;
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(matcher.removeByUUID(uuid), Pellucor::OPERATION_FAILED) << connected;
    EXPECT_EQ(matcher.removeByIdentity("early"), Pellucor::OPERATION_FAILED) << connected;
    // Nothing was kept in memory either.
    EXPECT_TRUE(uuidsOf(matcher).empty());
  }
  // After a load, the same calls succeed.
  ASSERT_EQ(matcher.createLoadCollection("later"), Pellucor::SUCCESS);
  EXPECT_EQ(matcher.enrollIdentity(templateFor(0.5f), "later", uuid), Pellucor::SUCCESS);
}

TEST_F(PostgresTest, LoadingMissesNoChangeCommittedDuringTheLoad) {
  CppMatcher& reader = openMatcher("quiet", log);
  CppMatcher& writer = openMatcher("busy", otherLog);
  int next = 0;
  // Fifteen rounds repeat the race between loading and concurrent enrolments.
  for (int round = 0; round < 15; ++round) {
    // Switching collections: the new channel is not listened to before this load.
    ASSERT_EQ(reader.createLoadCollection("quiet"), Pellucor::SUCCESS);
    std::atomic<bool> writing{true};
    // Only this thread increments `next`; the main thread reads it after the join.
    std::thread enrolling([&] {
      while (writing) enroll(writer, 0.5f, "w" + std::to_string(next++));
    });
    // The load runs while enrolments are committing.
    const Pellucor::ErrorCode loaded = reader.createLoadCollection("busy");
    writing = false;
    enrolling.join();
    ASSERT_EQ(loaded, Pellucor::SUCCESS);
    // Each enrolment must be in the loaded rows or arrive by notification afterwards; a change
    // missed in the gap leaves the count short of `next`.
    ASSERT_TRUE(eventually([&] { return uuidsOf(reader).size() == static_cast<size_t>(next); },
                           std::chrono::milliseconds(2000)))
        << "round " << round << ": " << uuidsOf(reader).size() << " of " << next;
  }
  EXPECT_EQ(uuidsOf(reader), uuidsOf(writer));
}

TEST_F(PostgresTest, RefusesNulBytesInIdentitiesAndUUIDs) {
  CppMatcher& matcher = openMatcher("faces", log);
  matcher_test::expectNulTextsRefused(matcher);
  // The database holds only "ab": no refused text reached a row.
  const pqxx::result stored = pg_test::exec(database, "SELECT identity FROM faces");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].as<std::string>(), "ab");
}

// The server cuts names after 63 bytes; the metadata table's name is the collection's and
// "_metadata".
TEST_F(PostgresTest, RefusesCollectionNamesWhoseTablesTheServerWouldCut) {
  // 54 bytes plus "_metadata" (9) makes 63, the longest name the server keeps whole.
  const std::string longest(54, 'n');
  CppMatcher& matcher = openMatcher(longest, log);
  const std::string uuid = enroll(matcher, 0.5f, "fits");
  // Reloading the longest name finds what was enrolled, so both tables were made under their full
  // names.
  ASSERT_EQ(matcher.createLoadCollection(longest), Pellucor::SUCCESS);
  EXPECT_EQ(uuidsOf(matcher), std::vector<std::string>{uuid});

  // 55 bytes would make a 64-byte metadata table name, so the name is refused.
  EXPECT_EQ(matcher.createLoadCollection(longest + "n"), Pellucor::COLLECTION_LOAD_FAILED);
  EXPECT_EQ(log.count("error Collection name must be at most 54 bytes long"), 1u) << log.text();
  // Two tables: the 54-byte collection and its metadata; the refused name created none.
  EXPECT_EQ(
      pg_test::exec(database, "SELECT 1 FROM information_schema.tables WHERE table_schema = 'public'").size(),
      2u);
}

// A removal by identity announces the identity in a notification, which the server limits to
// less than 8000 bytes; the fingerprint before it takes at most 37 + 10 bytes.
TEST_F(PostgresTest, RefusesIdentitiesWhoseRemovalCouldNotBeAnnounced) {
  CppMatcher& matcher = openMatcher("faces", log);
  // 7999 - 47 - 20 (" delete_by_identity ") = 7932 bytes, the longest identity whose removal can
  // be announced.
  const size_t longest = 7999 - (37 + 10) - std::strlen(" delete_by_identity ");
  const std::string fits(longest, 'i');
  enroll(matcher, 0.5f, fits);
  // An identity of exactly that length can be enrolled and removed.
  EXPECT_EQ(matcher.removeByIdentity(fits), Pellucor::SUCCESS);
  EXPECT_EQ(rows("faces"), 0);
  // One byte over, and far over: each is refused at enrolment and logged once, three lines in all.
  for (const size_t size : {longest + 1, size_t{8000}, size_t{20000}}) {
    std::string uuid;
    EXPECT_EQ(matcher.enrollIdentity(templateFor(0.5f), std::string(size, 'i'), uuid),
              Pellucor::ENROLLMENT_FAILED)
        << size;
  }
  EXPECT_EQ(rows("faces"), 0);
  // Neither the database nor memory kept a refused enrolment.
  EXPECT_TRUE(uuidsOf(matcher).empty());
  EXPECT_EQ(log.count("could not be announced"), 3u) << log.text();
}

// Cameras of one site often start at the same moment: every process comes out connected, on
// one empty collection that changes reach in all of them. With `loadTogether` they connect
// first and then all load the new collection at once.
void startTogether(const std::string& text, size_t processes, bool loadTogether) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < processes; ++i) {
    // With `loadTogether`, each peer stops after connecting and waits for "load".
    peers.push_back(std::make_unique<Peer>(text, "people", loadTogether));
  }
  if (loadTogether) {
    // All peers are connected before any loads, so the creations of the collection overlap.
    for (const auto& peer : peers) ASSERT_EQ(peer->ask(""), "connected");
    // tell() does not wait; each peer's "ready" is read below.
    for (const auto& peer : peers) peer->tell("load");
  }
  for (const auto& peer : peers) ASSERT_EQ(peer->ask(""), "ready");
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%zu processes ready after %lld ms\n", processes, static_cast<long long>(took.count()));
  // Generous: a loaded machine; the failure this guards against took over a minute.
  EXPECT_LT(took, std::chrono::seconds(30));
  // Every process came up on one empty collection.
  for (const auto& peer : peers) EXPECT_TRUE(peer->uuids().empty());
  // One enrolment must then reach every process through notifications.
  const std::string uuid = peers.front()->ask("enroll 0.5 first");
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  for (const auto& peer : peers) {
    EXPECT_TRUE(eventually([&] { return peer->uuids() == std::vector<std::string>{uuid}; }));
  }
}

TEST_F(PostgresTest, EightProcessesStartTogetherOnANewDatabase) {
  // The database does not exist yet, so all eight processes race to create it.
  startTogether(databaseText(database), 8, false);
}

TEST_F(PostgresTest, SixProcessesOpenANewCollectionTogether) {
  // This matcher creates the database first, so only the new collection's tables are raced over.
  openMatcher("elsewhere", log);
  startTogether(databaseText(database), 6, true);
}

// A site may make every transaction stricter by default; the store that waited for another's
// creation must still see the tables it made.
TEST_F(PostgresTest, SixProcessesOpenANewCollectionTogetherUnderRepeatableRead) {
  openMatcher("elsewhere", log);
  // The setting applies to sessions opened after it, so every peer runs under repeatable read.
  pg_test::exec("postgres",
                "ALTER DATABASE " + database + " SET default_transaction_isolation TO 'repeatable read'");
  startTogether(databaseText(database), 6, true);
}
