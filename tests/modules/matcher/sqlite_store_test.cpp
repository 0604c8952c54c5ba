// The SQLite collection store on real database files, alone and behind the matcher.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/sqliteDbManager.h"
#include "matcher/testHook.h"
#include "matcher_test_support.h"

namespace {

using matcher_test::faceprint;
using Pellucor::DbManager;
using Pellucor::SqliteDbManager;

// Each test gets a fresh temporary directory and a faces.db path in it, plus a logger that records
// lines so tests can count messages. The exec and tables helpers open their own connection to the
// file for each call, so they act on it like a second process beside the store under test.
class SqliteStoreTest : public ::testing::Test {
 protected:
  // Raw SQL on the file, beside the store.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT in a void helper returns only from the helper: a failed open ends exec, but the
    // calling test goes on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // The error text is streamed only when SQLite set one; otherwise an empty string is used.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Lists the user tables from sqlite_master sorted by name, so tests can compare against a fixed,
  // ordered vector. Return codes are not checked here.
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return names;
  }

  matcher_test::RecordingLogger log;
  TestDir tempDir{"pellucor_sqlite"};
  // Members initialise in declaration order, so dir must come after tempDir and path after dir;
  // reordering them would read uninitialised strings.
  std::string dir = tempDir.path();
  std::string path = dir + "/faces.db";
};

// A new name makes both tables and resets the metadata. The stored values include -0.0f and the
// subnormal 1e-40f, and they are read back by a second store, so the comparison is of bytes on
// disk, not of values held in memory.
TEST_F(SqliteStoreTest, CreatesThenLoadsACollectionExactly) {
  SqliteDbManager store(log.logger);
  EXPECT_FALSE(store.isInitialized());
  ASSERT_TRUE(store.createConnection(path));
  EXPECT_TRUE(store.isInitialized());

  std::vector<DbManager::Record> collection;
  // Seeded with stale values so the checks below show the load overwrites every field.
  DbManager::CollectionMetadata metadata{7, "stale", {true}};
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "people"));
  EXPECT_EQ(metadata.templateSize, 0u);
  EXPECT_EQ(metadata.modelName, "");
  EXPECT_FALSE(metadata.modelOptions.matchSpeedOpt);
  EXPECT_TRUE(collection.empty());
  EXPECT_EQ(tables(), (std::vector<std::string>{"people", "people_metadata"}));

  const std::vector<std::vector<float>> values = {
      {0.1f, -0.0f, 1e-40f}, {3.0f, 2.0f, 1.0f}, {-1.0f, 0.5f, 0.25f}};
  const std::vector<std::string> identities = {"ann", "bob", "ann"};
  std::vector<std::string> uuids(3);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(store.enrollIdentity(faceprint(values[i]), identities[i], uuids[i]));
  }
  ASSERT_TRUE(store.writeCollectionMetadata({3, "lite", {false}}));
  // Two metadata writes in a row; the reader further down must see the second one.
  ASSERT_TRUE(store.writeCollectionMetadata({64, "qzv4", {true}}));

  SqliteDbManager reader(log.logger);
  ASSERT_TRUE(reader.createConnection(path));
  ASSERT_TRUE(reader.createLoadCollection(collection, metadata, "people"));
  ASSERT_EQ(collection.size(), 3u);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(collection[i].uuid, uuids[i]);
    EXPECT_EQ(collection[i].identity, identities[i]);
    ASSERT_EQ(collection[i].featureVector.size(), 3u);
    // 12 bytes are three 4-byte floats; memcmp is used because float equality would treat -0.0f
    // and 0.0f as the same.
    EXPECT_EQ(std::memcmp(collection[i].featureVector.data(), values[i].data(), 12), 0);
  }
  // The last metadata row wins.
  EXPECT_EQ(metadata.templateSize, 64u);
  EXPECT_EQ(metadata.modelName, "qzv4");
  EXPECT_TRUE(metadata.modelOptions.matchSpeedOpt);
}

// Two processes enrolling into one file at once, each loading the collection now and then
// while the other writes: neither is refused, and every acknowledged template is there.
TEST_F(SqliteStoreTest, ProcessesSharingTheFileWaitForEachOther) {
  {
    // Creates the shared tables before the fork, so the children never race to create them; the
    // store goes out of scope before any child starts.
    SqliteDbManager store(log.logger);
    ASSERT_TRUE(store.createConnection(path));
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    ASSERT_TRUE(store.createLoadCollection(collection, metadata, "shared"));
  }
  // SQLite's lock waits poll, so a writer can be kept out until the other is done: the runs
  // stay short enough to end well inside the 5 s wait even on a heavily loaded machine.
  constexpr int kEnrolments = 60;
  // The pipe works as a start barrier. Each child blocks in read until every write end is closed,
  // and then read returns 0 (end of file) in both children at once.
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must close its own copy of the write end, or its read would never see end of
      // file.
      close(release[1]);
      char go;
      // Exit codes 100 and 101 mark setup failures, apart from the refusal counts of 0 to 99.
      if (read(release[0], &go, 1) != 0) _exit(100);  // both start when the pipe closes
      SqliteDbManager store(log.logger);
      if (!store.createConnection(path)) _exit(101);
      int refusals = 0;
      for (int i = 0; i < kEnrolments; ++i) {
        // On i = 0, 20 and 40 the child also loads the collection, so reads interleave with the
        // other process's writes.
        if (i % 20 == 0) {
          std::vector<DbManager::Record> collection;
          DbManager::CollectionMetadata metadata;
          if (!store.createLoadCollection(collection, metadata, "shared")) ++refusals;
        }
        std::string uuid;
        if (!store.enrollIdentity(faceprint({1.0f, 0.0f}), "p" + std::to_string(child), uuid)) ++refusals;
      }
      // The count is capped at 99 so it fits the exit status and stays apart from the setup codes.
      _exit(refusals > 99 ? 99 : refusals);
    }
    children.push_back(pid);
  }
  // Closing the parent's write end releases both children together; the read end is not needed in
  // the parent.
  close(release[0]);
  close(release[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is false for a child ended by a signal, such as a crash.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused operations (up to 99) of a process";
  }
  SqliteDbManager reader(log.logger);
  ASSERT_TRUE(reader.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(reader.createLoadCollection(collection, metadata, "shared"));
  // 2 × 60 = 120 rows: every enrolment either process acknowledged is in the file.
  EXPECT_EQ(collection.size(), 2u * kEnrolments);
}

TEST_F(SqliteStoreTest, PackedTemplateIsStoredAsItsBytes) {
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "packed"));
  std::vector<std::int16_t> values(128);
  // i is size_t, so the arithmetic wraps unsigned before the cast to int16, giving -32768 for i =
  // 0 and stepping by 517 from there.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 517 - 32768);
  values[1] = -1;  // a slot whose float reading is not a number
  // 128 int16 values pack into 64 float slots, the 64 checked below.
  const std::vector<float> slots = matcher_test::pack(values);
  std::string uuid;
  ASSERT_TRUE(store.enrollIdentity(faceprint(slots, "lite", true), "p", uuid));
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "packed"));
  ASSERT_EQ(collection.size(), 1u);
  ASSERT_EQ(collection[0].featureVector.size(), 64u);
  // 256 bytes are 64 slots of 4 bytes. A byte comparison is needed because a NaN slot never
  // compares equal as a float.
  EXPECT_EQ(std::memcmp(collection[0].featureVector.data(), slots.data(), 256), 0);
}

TEST_F(SqliteStoreTest, RowsThatAreNoTemplateFailTheLoadAndTheRestStillLoad) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zeroblob(511)", "template is of unexpected size 511 bytes"},
      {"zeroblob(514)", "template is of unexpected size 514 bytes"},
      {"'abc'", "it is not stored as bytes"},
      {"'abcdefgh'", "it is not stored as bytes"},
  };
  for (const auto& [value, problem] : cases) {
    SCOPED_TRACE(value);
    // Each case gets its own collection, so a bad row from an earlier case cannot affect a later
    // one.
    const std::string name = "c" + std::to_string(&value - &cases[0].first);
    {
      SqliteDbManager store(log.logger);
      ASSERT_TRUE(store.createConnection(path));
      std::vector<DbManager::Record> collection;
      DbManager::CollectionMetadata metadata;
      ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
      std::string uuid;
      // 128 floats make 512 bytes. The bad blobs of 511 and 514 bytes miss that size, while
      // 'abcdefgh' has 8 bytes, a multiple of 4, and is rejected only for being text.
      ASSERT_TRUE(store.enrollIdentity(faceprint(std::vector<float>(128, 0.5f)), "before", uuid));
      // The bad row goes in through a separate connection between two good enrolments, so it sits
      // between them in the table.
      exec("INSERT INTO " + name +
           " (uuid, identity, sdk_version, template) VALUES "
           "('u-bad', 'bad', 'v', " +
           value + ")");
      // The store's open connection still enrols after the outside write.
      ASSERT_TRUE(store.enrollIdentity(faceprint(std::vector<float>(128, 0.5f)), "after", uuid));
    }
    SqliteDbManager store(log.logger);
    ASSERT_TRUE(store.createConnection(path));
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    // The load reports failure yet still returns both good rows in their stored order, and logs
    // the bad row exactly once.
    EXPECT_FALSE(store.createLoadCollection(collection, metadata, name));
    ASSERT_EQ(collection.size(), 2u);
    EXPECT_EQ(collection[0].identity, "before");
    EXPECT_EQ(collection[1].identity, "after");
    EXPECT_EQ(log.count("error Stored template u-bad of identity bad in collection " + name +
                        " cannot be read: " + problem),
              1u)
        << log.text();
  }
}

// Both tables of a new collection come in one transaction: a process killed between the two
// leaves neither, and the next open makes the collection afresh.
TEST_F(SqliteStoreTest, AKillBetweenTheTwoCreationsLeavesNoHalfMadeCollection) {
  // The kill happens in a forked child, so only the child dies and the parent can inspect the file
  // afterwards.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook is installed only in the child. It fires after both tables are made but before the
    // transaction ends.
    Pellucor::testHook::set([](Pellucor::testHook::Point point, const Pellucor::Matcher*) {
      if (point == Pellucor::testHook::Point::sqliteTablesCreated) raise(SIGKILL);
    });
    SqliteDbManager store(log.logger);
    if (!store.createConnection(path)) _exit(1);
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    store.createLoadCollection(collection, metadata, "new");
    // Reached only if the hook never fired; the parent's signal check then fails.
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The uncommitted creation left no table behind.
  EXPECT_TRUE(tables().empty());

  // Through the matcher the collection is made afresh. A second matcher opening the same file
  // finds the enrolled print at threshold 0.5.
  Pellucor::CppMatcher matcher(Pellucor::ConfigurationOptions{}, log.logger);
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.createLoadCollection("new"), Pellucor::SUCCESS);
  std::string uuid;
  ASSERT_EQ(matcher.enrollIdentity(faceprint({0.6f, 0.8f}), "a", uuid), Pellucor::SUCCESS);
  EXPECT_EQ(tables(), (std::vector<std::string>{"new", "new_metadata"}));
  Pellucor::CppMatcher reopened(Pellucor::ConfigurationOptions{}, log.logger);
  ASSERT_EQ(reopened.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(reopened.createLoadCollection("new"), Pellucor::SUCCESS);
  Pellucor::Candidate candidate{};
  bool found = false;
  reopened.identifyTopCandidate(faceprint({0.6f, 0.8f}), candidate, found, 0.5f);
  EXPECT_TRUE(found);
  EXPECT_EQ(candidate.uuid, uuid);
}

// 10000 rows load silently, and one more row brings exactly one announcement. The recursive CTE
// inserts rows u1..u10000, each an 8-byte blob (two floats).
TEST_F(SqliteStoreTest, AnnouncesOnlyLoadsAboveTenThousandTemplates) {
  const std::string line = "info Loading 10001 templates from database into memory. This could take a while";
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO big (uuid, identity, sdk_version, template) "
      "SELECT 'u' || i, 'id' || i, 'v', zeroblob(8) FROM n");
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  EXPECT_EQ(collection.size(), 10000u);
  EXPECT_EQ(log.text().find("Loading"), std::string::npos) << log.text();
  exec("INSERT INTO big (uuid, identity, sdk_version, template) VALUES ('x', 'x', 'v', zeroblob(8))");
  // Cleared so the size check counts only the second load.
  collection.clear();
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  EXPECT_EQ(collection.size(), 10001u);
  EXPECT_EQ(log.count(line), 1u) << log.text();
}

TEST_F(SqliteStoreTest, NamesWithSpacesAndQuotesAreTableNames) {
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  // Quotes, a semicolon and a comment marker must become part of the table name, not split the
  // statement.
  const std::string name = "front \"door\"; DROP TABLE x; --";
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
  std::string uuid;
  ASSERT_TRUE(store.enrollIdentity(faceprint({1.0f}), "o'brien \"x\"", uuid));
  ASSERT_TRUE(store.writeCollectionMetadata({1, "lite", {false}}));
  // Exactly the two tables, named literally: no statement ran from inside the name.
  EXPECT_EQ(tables(), (std::vector<std::string>{name, name + "_metadata"}));
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection[0].identity, "o'brien \"x\"");
  // The identity with both kinds of quote matches exactly, so removal empties the collection.
  ASSERT_TRUE(store.removeByIdentity("o'brien \"x\""));
  collection.clear();
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
  EXPECT_TRUE(collection.empty());
}

TEST_F(SqliteStoreTest, FailuresAreReportedAsFalse) {
  SqliteDbManager store(log.logger);
  std::string uuid;
  // Before any collection is selected every statement fails, yet the UUID is fresh.
  EXPECT_FALSE(store.enrollIdentity(faceprint({1.0f}), "x", uuid));
  // 36 characters is the hyphenated text form of a UUID, made even though the insert fails.
  EXPECT_EQ(uuid.size(), 36u);
  // A path in a missing directory fails to open and leaves the store uninitialised.
  EXPECT_FALSE(store.createConnection(dir + "/missing/dir/faces.db"));
  EXPECT_FALSE(store.isInitialized());
  ASSERT_TRUE(store.createConnection(path));
  const std::string first = uuid;
  // Connected but still without a collection, enrolment fails again, and each attempt draws a new
  // UUID.
  EXPECT_FALSE(store.enrollIdentity(faceprint({1.0f}), "x", uuid));
  EXPECT_NE(uuid, first);
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  // Removing rows that do not exist is a success, not a failure.
  EXPECT_TRUE(store.removeByUUID("not-stored"));
  EXPECT_TRUE(store.removeByIdentity("nobody"));

  // Half-made collections (one table without the other, as a kill between two separate
  // creations left them) hold no metadata: the missing table is made and they load.
  exec(
      "CREATE TABLE lonely (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT "
      "NULL, sdk_version TEXT NOT NULL, template BLOB NOT NULL);"
      "INSERT INTO lonely (uuid, identity, sdk_version, template) VALUES ('u', 'i', 'v', x'0000803f')");
  // A connection opened after the outside changes sees them.
  ASSERT_TRUE(store.createConnection(path));
  collection.clear();
  // Stale values again, so the zero template size below shows the missing metadata table came back
  // empty.
  metadata = {5, "x", {true}};
  // lonely holds one 4-byte template, and the load accepts it because no metadata fixes a size.
  EXPECT_TRUE(store.createLoadCollection(collection, metadata, "lonely"));
  EXPECT_EQ(collection.size(), 1u);
  EXPECT_EQ(metadata.templateSize, 0u);
  exec(
      "CREATE TABLE orphan_metadata (id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, "
      "model_name TEXT NOT NULL, model_options TEXT NOT NULL)");
  ASSERT_TRUE(store.createConnection(path));
  metadata = {5, "x", {true}};
  // Here only the metadata table exists; the load creates the template table, and the listing
  // below shows all six tables.
  EXPECT_TRUE(store.createLoadCollection(collection, metadata, "orphan"));
  EXPECT_EQ(metadata.templateSize, 0u);
  EXPECT_EQ(tables(), (std::vector<std::string>{"c", "c_metadata", "lonely", "lonely_metadata", "orphan",
                                                "orphan_metadata"}));
  // A stored model option other than the two: reported, not thrown.
  exec("INSERT INTO orphan_metadata (template_size, model_name, model_options) VALUES (1, 'lite', 'fast')");
  // Reconnects so the store sees the row inserted from outside.
  ASSERT_TRUE(store.createConnection(path));
  // The load returns false and logs the option once with the value quoted, instead of throwing.
  EXPECT_FALSE(store.createLoadCollection(collection, metadata, "orphan"));
  EXPECT_EQ(log.count("error Stored metadata of collection orphan cannot be read: model options "
                      "\"fast\""),
            1u)
      << log.text();
  // Not a database at all.
  const std::string junk = dir + "/junk.db";
  // A plain text file that SQLite cannot read as a database.
  FILE* file = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database file, not at all, really not", file);
  std::fclose(file);
  SqliteDbManager other(log.logger);
  // SQLite opens lazily: the file is first read by the load, which refuses it.
  ASSERT_TRUE(other.createConnection(junk));
  EXPECT_FALSE(other.createLoadCollection(collection, metadata, "c"));
}

// The base part, including log, is built before this class's members, so matcher can take
// log.logger in its initialiser.
class SqliteMatcherTest : public SqliteStoreTest {
 protected:
  SqliteMatcherTest() : matcher(Pellucor::ConfigurationOptions{}, log.logger) {}
  Pellucor::CppMatcher matcher;
};

TEST_F(SqliteMatcherTest, LoadingNeedsAConnection) {
  // Without a connection the load fails with its own code and one warning telling the caller the
  // order of calls.
  EXPECT_EQ(matcher.createLoadCollection("c"), Pellucor::COLLECTION_LOAD_FAILED);
  EXPECT_EQ(log.count("warning Database has not been initialized. Be sure to call "
                      "createDatabaseConnection before calling createLoadCollection."),
            1u);
  // A path in a missing directory is reported as a connection failure.
  EXPECT_EQ(matcher.createDatabaseConnection(dir + "/no/such/dir.db"), Pellucor::DATABASE_CONNECTION_FAILED);
}

TEST_F(SqliteMatcherTest, RefusedEnrolmentAddsNothingButFixesTheMetadata) {
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  std::string uuid;
  // No collection selected yet: the store refuses.
  EXPECT_EQ(matcher.enrollIdentity(faceprint({1.0f, 0.0f}), "x", uuid), Pellucor::ENROLLMENT_FAILED);
  Pellucor::Candidate candidate{};
  bool found = true;
  // found starts true and the threshold is -1, so a false result shows the refused enrolment added
  // no template.
  matcher.identifyTopCandidate(faceprint({1.0f, 0.0f}), candidate, found, -1.0f);
  EXPECT_FALSE(found);
  // Enrolling a one-value print now throws: the refused two-value enrolment still set the
  // collection's template size.
  EXPECT_THROW(matcher.enrollIdentity(faceprint({1.0f}), "x", uuid), std::runtime_error);
}

TEST_F(SqliteMatcherTest, RefusesNulBytesInIdentitiesAndUUIDs) {
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.createLoadCollection("faces"), Pellucor::SUCCESS);
  matcher_test::expectNulTextsRefused(matcher);
  // What a new process loads: the one row of "ab".
  Pellucor::CppMatcher reloaded(Pellucor::ConfigurationOptions{}, log.logger);
  ASSERT_EQ(reloaded.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(reloaded.createLoadCollection("faces"), Pellucor::SUCCESS);
  Pellucor::Candidate candidate{};
  bool found = false;
  // The threshold of -2 lets any stored template count, so the single loaded row is the one
  // returned.
  reloaded.identifyTopCandidate(faceprint({1.0f, 0.0f}), candidate, found, -2.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.identity, "ab");
}

TEST_F(SqliteMatcherTest, CollectionSurvivesTheProcessAndMisfitsAreSkipped) {
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.createLoadCollection("faces"), Pellucor::SUCCESS);
  std::string a, b;
  ASSERT_EQ(matcher.enrollIdentity(faceprint({0.6f, 0.8f}), "a", a), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.enrollIdentity(faceprint({0.8f, 0.6f}), "b", b), Pellucor::SUCCESS);
  // A stored record of another length must not be read past its end.
  exec("INSERT INTO faces (uuid, identity, sdk_version, template) VALUES ('short', 's', 'v', x'0000803f')");

  matcher_test::RecordingLogger otherLog;
  Pellucor::CppMatcher other(Pellucor::ConfigurationOptions{}, otherLog.logger);
  ASSERT_EQ(other.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(other.createLoadCollection("faces"), Pellucor::SUCCESS);
  // The second matcher skips the short row and logs it once.
  EXPECT_EQ(otherLog.count("do not have the collection's size"), 1u) << otherLog.text();
  Pellucor::Candidate candidate{};
  bool found = false;
  // For (1, 0), b's print (0.8, 0.6) lies closer in direction than a's (0.6, 0.8), so b comes
  // first.
  other.identifyTopCandidate(faceprint({1.0f, 0.0f}), candidate, found, 0.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.uuid, b);
  std::vector<Pellucor::Candidate> candidates;
  other.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 10, -1.0f);
  // Up to 10 were allowed, but only the two well-sized rows are candidates.
  EXPECT_EQ(candidates.size(), 2u);
  // The stored metadata came back with the collection.
  std::string uuid;
  // The stored metadata fixed the size at two values, so a one-value print throws.
  EXPECT_THROW(other.enrollIdentity(faceprint({1.0f}), "x", uuid), std::runtime_error);
  ASSERT_EQ(other.removeByIdentity("a"), Pellucor::SUCCESS);
  candidates.clear();
  other.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 10, -1.0f);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].uuid, b);
  // The other process's removal reached the file: a reload no longer has "a".
  ASSERT_EQ(matcher.createLoadCollection("faces"), Pellucor::SUCCESS);
  candidates.clear();
  matcher.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 10, -1.0f);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].uuid, b);
}

// A collection that did not load completely is searchable in what did load, and refuses
// every change until a load succeeds: nothing is acknowledged that no process could load.
TEST_F(SqliteMatcherTest, AFailedLoadRefusesEveryChangeUntilALoadSucceeds) {
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  ASSERT_EQ(matcher.createLoadCollection("faces"), Pellucor::SUCCESS);
  std::string good;
  ASSERT_EQ(matcher.enrollIdentity(faceprint({0.6f, 0.8f}), "good", good), Pellucor::SUCCESS);
  exec(
      "INSERT INTO faces (uuid, identity, sdk_version, template) VALUES ('u-bad', 'bad', 'v', "
      "zeroblob(511))");
  // Returns the template count and the metadata row count as one string, such as "2 1".
  const auto rows = [this] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT count(*) FROM faces) || ' ' || (SELECT count(*) FROM "
                       "faces_metadata)",
                       -1, &statement, nullptr);
    std::string counts;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      counts = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return counts;
  };
  // One good template plus the bad row, and one metadata row.
  ASSERT_EQ(rows(), "2 1");

  Pellucor::CppMatcher other(Pellucor::ConfigurationOptions{}, log.logger);
  ASSERT_EQ(other.createDatabaseConnection(path), Pellucor::SUCCESS);
  // The 511-byte row makes the load fail, but the good row is still searchable.
  EXPECT_EQ(other.createLoadCollection("faces"), Pellucor::COLLECTION_LOAD_FAILED);
  Pellucor::Candidate candidate{};
  bool found = false;
  other.identifyTopCandidate(faceprint({0.6f, 0.8f}), candidate, found, 0.5f);
  EXPECT_TRUE(found);
  EXPECT_EQ(candidate.uuid, good);
  std::string uuid;
  EXPECT_EQ(other.enrollIdentity(faceprint({0.8f, 0.6f}), "new", uuid), Pellucor::ENROLLMENT_FAILED);
  EXPECT_EQ(other.removeByUUID(good), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(other.removeByIdentity("good"), Pellucor::OPERATION_FAILED);
  // The counts are unchanged: none of the three refused changes reached the file.
  EXPECT_EQ(rows(), "2 1");
  // At least three refusals were logged, one for each change tried above.
  EXPECT_GE(log.count("Change refused: the collection failed to load"), 3u) << log.text();

  // Also a collection whose load never reached the store: a file that is no database.
  const std::string junk = dir + "/junk.db";
  FILE* file = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database file, not at all, really not", file);
  std::fclose(file);
  Pellucor::CppMatcher onJunk(Pellucor::ConfigurationOptions{}, log.logger);
  ASSERT_EQ(onJunk.createDatabaseConnection(junk), Pellucor::SUCCESS);
  EXPECT_EQ(onJunk.createLoadCollection("faces"), Pellucor::COLLECTION_LOAD_FAILED);
  // This load never read the file, yet changes are refused all the same.
  EXPECT_EQ(onJunk.enrollIdentity(faceprint({0.8f, 0.6f}), "new", uuid), Pellucor::ENROLLMENT_FAILED);

  // Once the row is mended, the collection loads and takes changes again.
  exec("DELETE FROM faces WHERE uuid = 'u-bad'");
  ASSERT_EQ(other.createLoadCollection("faces"), Pellucor::SUCCESS);
  ASSERT_EQ(other.enrollIdentity(faceprint({0.8f, 0.6f}), "new", uuid), Pellucor::SUCCESS);
  EXPECT_EQ(other.removeByIdentity("good"), Pellucor::SUCCESS);
  // After the bad row is deleted, enrolling "new" and removing "good" leave one template; the
  // metadata row stays.
  EXPECT_EQ(rows(), "1 1");
}

}  // namespace
