// Top-1 search over 1,000,000 templates, 128 floats and 64 packed slots, on one thread and on
// six, beside FAISS's flat inner-product search over the same floats; and loading 100,000
// templates from the SQLite and the PostgreSQL store, and searches during a reconnect reload of
// 100,000 (the PostgreSQL ones when PELLUCOR_TEST_PG names a server).
#include <omp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pqxx/pqxx>

#include "matcher/cpp/cppmatcher.h"
#include "matcher/dbManager.h"
#include "matcher/postgresDbManager.h"
#include "matcher/testHook.h"
#include "matcher_access.h"
#include "matcher_test_support.h"

#ifdef PELLUCOR_HAVE_FAISS
#include <faiss/IndexFlat.h>
#endif

namespace {

// The top-1 searches run over this many templates, and the store benchmarks load kLoaded.
constexpr size_t kTemplates = 1000000;
constexpr size_t kValues = 128;
constexpr size_t kLoaded = 100000;

// Returns a reference to a function-static logger, so it lives until exit and outlasts the static
// matchers and index that use it.
std::shared_ptr<spdlog::logger>& benchLogger() {
  static std::shared_ptr<spdlog::logger> logger = matcher_test::RecordingLogger().logger;
  return logger;
}

// Unit vectors, the same ones for every search kind.
const std::vector<float>& unitTemplates() {
  // Built once on first use with fixed seed 17, so every run and every search kind scans identical
  // data: 1,000,000 × 128 floats, 512 MB.
  static const std::vector<float> values = [] {
    std::vector<float> all(kTemplates * kValues);
    std::mt19937 random(17);
    std::normal_distribution<float> normal;
    for (size_t t = 0; t < kTemplates; ++t) {
      float* v = &all[t * kValues];
      double norm = 0;
      for (size_t i = 0; i < kValues; ++i) {
        v[i] = normal(random);
        norm += double(v[i]) * v[i];
      }
      // Dividing by the norm, accumulated in double, makes each template a unit vector, so its
      // inner product with itself is about 1 and inner product equals cosine similarity.
      for (size_t i = 0; i < kValues; ++i) v[i] = static_cast<float>(v[i] / std::sqrt(norm));
    }
    return all;
  }();
  return values;
}

std::vector<float> floatTemplate(size_t index) {
  const float* v = &unitTemplates()[index * kValues];
  return std::vector<float>(v, v + kValues);
}

// Scales each unit component by 32767 and rounds it to int16. For example 0.5 becomes
// lround(16383.5) = 16384, and -1 becomes -32767.
std::vector<float> packedTemplate(size_t index) {
  std::vector<std::int16_t> q(kValues);
  for (size_t i = 0; i < kValues; ++i) {
    q[i] = static_cast<std::int16_t>(std::lround(unitTemplates()[index * kValues + i] * 32767.0f));
  }
  return matcher_test::pack(q);
}

// Keeps one matcher per value form in a function static, built on first request and never freed.
// The million enrolments are then paid once per form, not once per thread-count argument.
Pellucor::CppMatcher& filledMatcher(bool packed) {
  auto build = [](bool packedValues) {
    Pellucor::ConfigurationOptions options;
    options.databaseManagementSystem = Pellucor::MEMORY_ONLY;
    options.matchSpeedOpt = packedValues;
    auto* matcher = new Pellucor::CppMatcher(options, benchLogger());
    for (size_t t = 0; t < kTemplates; ++t) {
      std::string uuid;
      matcher->enrollIdentity(
          matcher_test::faceprint(packedValues ? packedTemplate(t) : floatTemplate(t), "lite", packedValues),
          "id" + std::to_string(t), uuid);
    }
    return matcher;
  };
  if (packed) {
    static Pellucor::CppMatcher* matcher = build(true);
    return *matcher;
  }
  static Pellucor::CppMatcher* matcher = build(false);
  return *matcher;
}

// One thread: no parallel region may be active; six: the matcher's own team.
void setThreads(int threads) { omp_set_max_active_levels(threads == 1 ? 0 : 1); }

void topOne(benchmark::State& state, bool packed) {
  Pellucor::CppMatcher& matcher = filledMatcher(packed);
  const int threads = static_cast<int>(state.range(0));
  setThreads(threads);
  // The probe is template 123457 itself, so a correct search must return identity "id123457" as
  // the best match.
  const size_t probeIndex = 123457;
  const Pellucor::Faceprint probe = matcher_test::faceprint(
      packed ? packedTemplate(probeIndex) : floatTemplate(probeIndex), "lite", packed);
  Pellucor::Candidate candidate{};
  bool found = false;
  for (auto _ : state) {
    matcher.identifyTopCandidate(probe, candidate, found, 0.3f);
    benchmark::DoNotOptimize(candidate.similarity);
  }
  // Parallel regions are allowed again before the check and the return, so later benchmarks start
  // with the matcher's team.
  setThreads(6);
  if (!found || candidate.identity != "id" + std::to_string(probeIndex)) {
    state.SkipWithError("the probe's own template was not the best match");
  }
  // Each search reads every template once: 1,000,000 × 128 × 4 = 512,000,000 bytes for floats, and
  // half that at 2 bytes per packed value.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTemplates * kValues * (packed ? 2 : 4));
}

void BM_TopOneFloat(benchmark::State& state) { topOne(state, false); }
void BM_TopOnePacked(benchmark::State& state) { topOne(state, true); }
BENCHMARK(BM_TopOneFloat)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopOnePacked)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef PELLUCOR_HAVE_FAISS
void BM_FaissFlatInnerProduct(benchmark::State& state) {
  // Built once from the same unit floats. A flat index searches exhaustively, so the probe's own
  // row 123457 must come back.
  static faiss::IndexFlatIP* index = [] {
    auto* built = new faiss::IndexFlatIP(kValues);
    built->add(static_cast<faiss::Index::idx_t>(kTemplates), unitTemplates().data());
    return built;
  }();
  // FAISS takes its team size from OpenMP's thread count, so that count is set here and restored
  // to the processor count afterwards.
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const std::vector<float> probe = floatTemplate(123457);
  float distance = 0;
  faiss::Index::idx_t label = -1;
  for (auto _ : state) {
    index->search(1, probe.data(), 1, &distance, &label);
    benchmark::DoNotOptimize(distance);
  }
  omp_set_num_threads(omp_get_num_procs());
  if (label != 123457) state.SkipWithError("FAISS did not find the probe's own template");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTemplates * kValues * 4);
}
BENCHMARK(BM_FaissFlatInnerProduct)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_LoadSqlite(benchmark::State& state) {
  const TestDir tempDir("pellucor_bench_sqlite");
  const std::string dir = tempDir.path();
  const std::string path = dir + "/load.db";
  {
    // The writer creates collection "faces" through the matcher and enrols template 0 there. The
    // other 99,999 rows are then inserted with plain SQL into the same table.
    Pellucor::ConfigurationOptions options;
    Pellucor::CppMatcher writer(options, benchLogger());
    writer.createDatabaseConnection(path);
    writer.createLoadCollection("faces");
    std::string uuid;
    writer.enrollIdentity(matcher_test::faceprint(floatTemplate(0)), "id0", uuid);
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Wrapping all the inserts in one transaction avoids a commit, and its sync, for every row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO faces (uuid, identity, sdk_version, template) VALUES (?, ?, "
                     "'0.8.4071', ?)",
                     -1, &insert, nullptr);
  for (size_t t = 1; t < kLoaded; ++t) {
    const std::string uuid = Pellucor::DbManager::generateUUID();
    const std::string identity = "id" + std::to_string(t);
    sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, identity.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC is allowed because the blob points into unitTemplates, which lives until exit.
    // Each blob is 128 × 4 = 512 bytes.
    sqlite3_bind_blob(insert, 3, &unitTemplates()[t * kValues], kValues * 4, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  Pellucor::ConfigurationOptions options;
  Pellucor::CppMatcher reader(options, benchLogger());
  reader.createDatabaseConnection(path);
  // Each iteration reloads the whole file-backed collection, so the items processed are iterations
  // × 100,000.
  for (auto _ : state) {
    if (reader.createLoadCollection("faces") != Pellucor::SUCCESS) {
      state.SkipWithError("load failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLoaded);
}
BENCHMARK(BM_LoadSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database of its own holding kLoaded templates in collection "faces"; empty when no server
// is named.
std::string filledPostgres(const std::string& tag) {
  const char* server = std::getenv("PELLUCOR_TEST_PG");
  if (server == nullptr) return std::string();
  // The process id in the name keeps concurrent runs apart, and the tag keeps the load database
  // apart from the reload database.
  const std::string database = "pellucor_bench_" + tag + "_" + std::to_string(getpid());
  const std::string text = std::string(server) + " dbname=" + database;
  {
    Pellucor::ConfigurationOptions options;
    options.databaseManagementSystem = Pellucor::POSTGRESQL;
    Pellucor::CppMatcher writer(options, benchLogger());
    writer.createDatabaseConnection(text);
    writer.createLoadCollection("faces");
    std::string uuid;
    writer.enrollIdentity(matcher_test::faceprint(floatTemplate(0)), "id0", uuid);
  }
  pqxx::connection connection(text);
  pqxx::work work(connection);
  // A COPY stream fills the 99,999 rows much faster than one INSERT per row.
  pqxx::stream_to stream(work, "faces",
                         std::vector<std::string>{"uuid", "identity", "sdk_version", "template"});
  for (size_t t = 1; t < kLoaded; ++t) {
    const pqxx::binarystring bytes(&unitTemplates()[t * kValues], kValues * 4);
    // bytea in COPY text form: \x followed by hex digits.
    static const char digits[] = "0123456789abcdef";
    std::string hex = "\\x";
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Each byte becomes two hex digits, high nibble first: 0xA7 becomes "a7".
      hex += digits[bytes.data()[i] >> 4];
      hex += digits[bytes.data()[i] & 15];
    }
    stream << std::make_tuple(Pellucor::DbManager::generateUUID(), "id" + std::to_string(t),
                              std::string("0.8.4071"), hex);
  }
  stream.complete();
  work.commit();
  return text;
}

void dropDatabaseOf(const std::string& text) {
  const std::string database = Pellucor::PostgresDbManager::parseConnectionString(text);
  // Connects to the "postgres" database, since a database cannot be dropped over a connection to
  // itself. WITH (FORCE) also ends any session still attached to the database.
  pqxx::connection admin(std::string(std::getenv("PELLUCOR_TEST_PG")) + " dbname=postgres");
  pqxx::nontransaction drop(admin);
  drop.exec("DROP DATABASE IF EXISTS " + drop.quote_name(database) + " WITH (FORCE)");
}

void BM_LoadPostgres(benchmark::State& state) {
  const std::string text = filledPostgres("load");
  // The library requires the state loop to be entered even after a skip; once skipped, the loop
  // runs no iteration.
  if (text.empty()) {
    state.SkipWithError("PELLUCOR_TEST_PG not set: no PostgreSQL server");
    for (auto _ : state) {
    }
    return;
  }
  {
    // The scope closes the reader's connection before its database is dropped.
    Pellucor::ConfigurationOptions options;
    options.databaseManagementSystem = Pellucor::POSTGRESQL;
    Pellucor::CppMatcher reader(options, benchLogger());
    reader.createDatabaseConnection(text);
    for (auto _ : state) {
      if (reader.createLoadCollection("faces") != Pellucor::SUCCESS) {
        state.SkipWithError("load failed");
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLoaded);
  dropDatabaseOf(text);
}
BENCHMARK(BM_LoadPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

// Searches while the store reloads the collection after losing its connection: the reload reads
// 100,000 templates on a fresh connection while the matcher keeps serving the collection it
// holds. Each iteration cuts the store's connection once; its time is the longest search that
// ran during that reload. The argument is the search's team size, as in the top-1 benchmarks.
void BM_SearchDuringReconnectReload(benchmark::State& state) {
  const std::string text = filledPostgres("reload");
  if (text.empty()) {
    state.SkipWithError("PELLUCOR_TEST_PG not set: no PostgreSQL server");
    for (auto _ : state) {
    }
    return;
  }
  // The store notices a cut connection at its next poll.
  setenv("PELLUCOR_NOTIFICATION_POLL_MS", "20", 1);
  {
    Pellucor::ConfigurationOptions options;
    options.databaseManagementSystem = Pellucor::POSTGRESQL;
    Pellucor::CppMatcher reader(options, benchLogger());
    reader.createDatabaseConnection(text);
    reader.createLoadCollection("faces");
    const Pellucor::Faceprint probe = matcher_test::faceprint(floatTemplate(54321));
    Pellucor::Candidate candidate{};
    bool found = false;
    using Clock = std::chrono::steady_clock;
    auto searchSeconds = [&] {
      const auto start = Clock::now();
      reader.identifyTopCandidate(probe, candidate, found, 0.3f);
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    setThreads(static_cast<int>(state.range(0)));
    // Baseline: the mean of 20 searches while no reload is running.
    double idle = 0;
    for (int i = 0; i < 20; ++i) idle += searchSeconds();

    // 1 from the start of the reload's read until its collection is in force, then 2.
    std::atomic<int> phase{0};
    // The hook ignores events from any other matcher. phase is atomic because the hook sets it
    // from another thread while this loop polls it.
    Pellucor::testHook::set([&](Pellucor::testHook::Point point, const Pellucor::Matcher* m) {
      if (m != &reader) return;
      if (point == Pellucor::testHook::Point::reloadReading) phase = 1;
      if (point == Pellucor::testHook::Point::reloadDone) phase = 2;
    });
    double longest = 0, reloadSeconds = 0;
    std::vector<double> during;
    for (auto _ : state) {
      phase = 0;
      // Terminating the server process behind the store's connection is what makes the store lose
      // its connection and start the reload.
      const int pid = Pellucor::MatcherTestAccess::backendPid(reader);
      pqxx::connection admin(std::string(std::getenv("PELLUCOR_TEST_PG")) + " dbname=postgres");
      pqxx::nontransaction terminate(admin);
      terminate.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
      // Waits at most 20 s for the reload to begin. If phase is still 0 afterwards, the check
      // below fails the run.
      const auto waitUntil = Clock::now() + std::chrono::seconds(20);
      while (phase == 0 && Clock::now() < waitUntil) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const auto reloadStart = Clock::now();
      double iterationLongest = 0;
      // Searches back to back for as long as the reload is reading, recording every duration.
      while (phase == 1) {
        const double seconds = searchSeconds();
        iterationLongest = std::max(iterationLongest, seconds);
        during.push_back(seconds);
      }
      reloadSeconds += std::chrono::duration<double>(Clock::now() - reloadStart).count();
      longest = std::max(longest, iterationLongest);
      // With manual time, an iteration reports its longest search during the reload, not the time
      // it took.
      state.SetIterationTime(iterationLongest);
      // found and candidate hold the last search's result, which is one of the baseline searches
      // if none ran during the reload.
      if (phase != 2 || !found || candidate.identity != "id54321") {
        state.SkipWithError("no reload seen, or the search lost its best match");
        break;
      }
      // Let the thread return to its polls before the next cut.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Pellucor::testHook::set(nullptr);
    setThreads(6);
    state.counters["idle_search_ms"] = 1000 * idle / 20;
    state.counters["longest_search_ms"] = 1000 * longest;
    std::sort(during.begin(), during.end());
    auto percentile = [&during](double p) {
      // Reads index floor(p × (n − 1)) of the sorted times. With 201 searches, p = 0.5 gives index
      // 100 and p = 0.99 gives index 198.
      return during.empty() ? 0.0 : 1000 * during[static_cast<size_t>(p * (during.size() - 1))];
    };
    state.counters["median_search_ms"] = percentile(0.5);
    state.counters["p99_search_ms"] = percentile(0.99);
    // The floor of 1 avoids dividing by zero if the run stopped before any iteration counted.
    const double reloads = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["searches_per_reload"] = static_cast<double>(during.size()) / reloads;
    state.counters["reload_ms"] = 1000 * reloadSeconds / reloads;
  }
  // Removed so the 20 ms poll setting ends with this benchmark.
  unsetenv("PELLUCOR_NOTIFICATION_POLL_MS");
  dropDatabaseOf(text);
}
BENCHMARK(BM_SearchDuringReconnectReload)
    ->Arg(1)
    ->Arg(6)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
