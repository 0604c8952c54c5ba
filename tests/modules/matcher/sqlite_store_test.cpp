// The SQLite collection store on real database files, alone and behind the matcher.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/sqliteDbManager.h"
#include "matcher_test_support.h"

namespace {

using Pellucor::DbManager;
using Pellucor::SqliteDbManager;
using matcher_test::faceprint;

class SqliteStoreTest : public ::testing::Test {
 protected:
  // Raw SQL on the file, beside the store.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                       -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return names;
  }

  matcher_test::RecordingLogger log;
  TestDir tempDir{"pellucor_sqlite"};
  std::string dir = tempDir.path();
  std::string path = dir + "/faces.db";
};

TEST_F(SqliteStoreTest, CreatesThenLoadsACollectionExactly) {
  SqliteDbManager store(log.logger);
  EXPECT_FALSE(store.isInitialized());
  ASSERT_TRUE(store.createConnection(path));
  EXPECT_TRUE(store.isInitialized());

  std::vector<DbManager::Record> collection;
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
  ASSERT_TRUE(store.writeCollectionMetadata({64, "qzv4", {true}}));

  SqliteDbManager reader(log.logger);
  ASSERT_TRUE(reader.createConnection(path));
  ASSERT_TRUE(reader.createLoadCollection(collection, metadata, "people"));
  ASSERT_EQ(collection.size(), 3u);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(collection[i].uuid, uuids[i]);
    EXPECT_EQ(collection[i].identity, identities[i]);
    ASSERT_EQ(collection[i].featureVector.size(), 3u);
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
    SqliteDbManager store(log.logger);
    ASSERT_TRUE(store.createConnection(path));
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    ASSERT_TRUE(store.createLoadCollection(collection, metadata, "shared"));
  }
  // SQLite's lock waits poll, so a writer can be kept out until the other is done: the runs
  // stay short enough to end well inside the 5 s wait even on a heavily loaded machine.
  constexpr int kEnrolments = 60;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(release[1]);
      char go;
      if (read(release[0], &go, 1) != 0) _exit(100);  // both start when the pipe closes
      SqliteDbManager store(log.logger);
      if (!store.createConnection(path)) _exit(101);
      int refusals = 0;
      for (int i = 0; i < kEnrolments; ++i) {
        if (i % 20 == 0) {
          std::vector<DbManager::Record> collection;
          DbManager::CollectionMetadata metadata;
          if (!store.createLoadCollection(collection, metadata, "shared")) ++refusals;
        }
        std::string uuid;
        if (!store.enrollIdentity(faceprint({1.0f, 0.0f}), "p" + std::to_string(child), uuid)) ++refusals;
      }
      _exit(refusals > 99 ? 99 : refusals);
    }
    children.push_back(pid);
  }
  close(release[0]);
  close(release[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused operations (up to 99) of a process";
  }
  SqliteDbManager reader(log.logger);
  ASSERT_TRUE(reader.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(reader.createLoadCollection(collection, metadata, "shared"));
  EXPECT_EQ(collection.size(), 2u * kEnrolments);
}

TEST_F(SqliteStoreTest, PackedTemplateIsStoredAsItsBytes) {
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "packed"));
  std::vector<std::int16_t> values(128);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 517 - 32768);
  values[1] = -1;  // a slot whose float reading is not a number
  const std::vector<float> slots = matcher_test::pack(values);
  std::string uuid;
  ASSERT_TRUE(store.enrollIdentity(faceprint(slots, "lite", true), "p", uuid));
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "packed"));
  ASSERT_EQ(collection.size(), 1u);
  ASSERT_EQ(collection[0].featureVector.size(), 64u);
  EXPECT_EQ(std::memcmp(collection[0].featureVector.data(), slots.data(), 256), 0);
}

TEST_F(SqliteStoreTest, TemplateOfAnOddByteLengthStopsTheLoad) {
  {
    SqliteDbManager store(log.logger);
    ASSERT_TRUE(store.createConnection(path));
    std::vector<DbManager::Record> collection;
    DbManager::CollectionMetadata metadata;
    ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
    std::string uuid;
    ASSERT_TRUE(store.enrollIdentity(faceprint(std::vector<float>(128, 0.5f)), "good", uuid));
  }
  exec("INSERT INTO c (uuid, identity, sdk_version, template) VALUES "
       "('u', 'bad', 'v', zeroblob(514))");
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  try {
    store.createLoadCollection(collection, metadata, "c");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Error: template is of unexpected size 514 bytes");
  }
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection[0].identity, "good");
}

TEST_F(SqliteStoreTest, AnnouncesOnlyLoadsAboveTenThousandTemplates) {
  const std::string line =
      "info Loading 10001 templates from database into memory. This could take a while";
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO big (uuid, identity, sdk_version, template) "
       "SELECT 'u' || i, 'id' || i, 'v', zeroblob(8) FROM n");
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  EXPECT_EQ(collection.size(), 10000u);
  EXPECT_EQ(log.text().find("Loading"), std::string::npos) << log.text();
  exec("INSERT INTO big (uuid, identity, sdk_version, template) VALUES ('x', 'x', 'v', zeroblob(8))");
  collection.clear();
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "big"));
  EXPECT_EQ(collection.size(), 10001u);
  EXPECT_EQ(log.count(line), 1u) << log.text();
}

TEST_F(SqliteStoreTest, NamesWithSpacesAndQuotesAreTableNames) {
  SqliteDbManager store(log.logger);
  ASSERT_TRUE(store.createConnection(path));
  const std::string name = "front \"door\"; DROP TABLE x; --";
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
  std::string uuid;
  ASSERT_TRUE(store.enrollIdentity(faceprint({1.0f}), "o'brien \"x\"", uuid));
  ASSERT_TRUE(store.writeCollectionMetadata({1, "lite", {false}}));
  EXPECT_EQ(tables(), (std::vector<std::string>{name, name + "_metadata"}));
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, name));
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection[0].identity, "o'brien \"x\"");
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
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(store.createConnection(dir + "/missing/dir/faces.db"));
  EXPECT_FALSE(store.isInitialized());
  ASSERT_TRUE(store.createConnection(path));
  const std::string first = uuid;
  EXPECT_FALSE(store.enrollIdentity(faceprint({1.0f}), "x", uuid));
  EXPECT_NE(uuid, first);
  std::vector<DbManager::Record> collection;
  DbManager::CollectionMetadata metadata;
  ASSERT_TRUE(store.createLoadCollection(collection, metadata, "c"));
  EXPECT_TRUE(store.removeByUUID("not-stored"));
  EXPECT_TRUE(store.removeByIdentity("nobody"));

  // Template table without its metadata table: templates come, the result is false.
  exec("CREATE TABLE lonely (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, identity TEXT NOT "
       "NULL, sdk_version TEXT NOT NULL, template BLOB NOT NULL);"
       "INSERT INTO lonely (uuid, identity, sdk_version, template) VALUES ('u', 'i', 'v', x'0000803f')");
  // A connection opened after the outside changes sees them.
  ASSERT_TRUE(store.createConnection(path));
  collection.clear();
  EXPECT_FALSE(store.createLoadCollection(collection, metadata, "lonely"));
  EXPECT_EQ(collection.size(), 1u);
  // Metadata table without the template table: created, but the metadata creation fails.
  exec("CREATE TABLE orphan_metadata (id INTEGER PRIMARY KEY, template_size INTEGER NOT NULL, "
       "model_name TEXT NOT NULL, model_options TEXT NOT NULL)");
  ASSERT_TRUE(store.createConnection(path));
  metadata = {5, "x", {true}};
  EXPECT_FALSE(store.createLoadCollection(collection, metadata, "orphan"));
  EXPECT_EQ(metadata.templateSize, 0u);
  // A stored model option other than the two.
  exec("INSERT INTO orphan_metadata (template_size, model_name, model_options) VALUES (1, 'lite', 'fast')");
  ASSERT_TRUE(store.createConnection(path));
  EXPECT_THROW(store.createLoadCollection(collection, metadata, "orphan"), std::runtime_error);
  // Not a database at all.
  const std::string junk = dir + "/junk.db";
  FILE* file = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database file, not at all, really not", file);
  std::fclose(file);
  SqliteDbManager other(log.logger);
  // SQLite opens lazily: the file is first read by the load, which refuses it.
  ASSERT_TRUE(other.createConnection(junk));
  EXPECT_FALSE(other.createLoadCollection(collection, metadata, "c"));
}

class SqliteMatcherTest : public SqliteStoreTest {
 protected:
  SqliteMatcherTest() : matcher(Pellucor::ConfigurationOptions{}, log.logger) {}
  Pellucor::CppMatcher matcher;
};

TEST_F(SqliteMatcherTest, LoadingNeedsAConnection) {
  EXPECT_EQ(matcher.createLoadCollection("c"), Pellucor::COLLECTION_LOAD_FAILED);
  EXPECT_EQ(log.count("warning Database has not been initialized. Be sure to call "
                      "createDatabaseConnection before calling createLoadCollection."),
            1u);
  EXPECT_EQ(matcher.createDatabaseConnection(dir + "/no/such/dir.db"),
            Pellucor::DATABASE_CONNECTION_FAILED);
}

TEST_F(SqliteMatcherTest, RefusedEnrolmentAddsNothingButFixesTheMetadata) {
  ASSERT_EQ(matcher.createDatabaseConnection(path), Pellucor::SUCCESS);
  std::string uuid;
  // No collection selected yet: the store refuses.
  EXPECT_EQ(matcher.enrollIdentity(faceprint({1.0f, 0.0f}), "x", uuid), Pellucor::ENROLLMENT_FAILED);
  Pellucor::Candidate candidate{};
  bool found = true;
  matcher.identifyTopCandidate(faceprint({1.0f, 0.0f}), candidate, found, -1.0f);
  EXPECT_FALSE(found);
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
  EXPECT_EQ(otherLog.count("do not have the collection's size"), 1u) << otherLog.text();
  Pellucor::Candidate candidate{};
  bool found = false;
  other.identifyTopCandidate(faceprint({1.0f, 0.0f}), candidate, found, 0.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(candidate.uuid, b);
  std::vector<Pellucor::Candidate> candidates;
  other.identifyTopCandidates(faceprint({1.0f, 0.0f}), candidates, found, 10, -1.0f);
  EXPECT_EQ(candidates.size(), 2u);
  // The stored metadata came back with the collection.
  std::string uuid;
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

}  // namespace
