// "/fr-template-lite" as the operator's clients see it: the whole route (chip hand-over,
// template under the SDK lock, JSON, access log) behind a real socket, 8 clients at once.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "configServer.h"
#include "dataStore.h"
#include "dbManager.h"
#include "qz_sdk.h"
#include "raw_http.h"
#include "test_dir.h"

namespace {

// Written once by main before any benchmark starts, then only read by the eight client threads of
// each benchmark; it stays 0 if no server ever accepted a connection, and main then exits.
int gPort = 0;

const std::string kRequest =
    "GET /fr-template-lite HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
// Asks the server to close after its reply, so each exchange pays a full connect, request and
// teardown.
const std::string kClosingRequest =
    "GET /fr-template-lite HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Takes its vector by value because nth_element reorders it. For an even count it returns the
// upper middle value: {4, 1, 3, 2} gives 3. An empty vector gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void reportLatency(benchmark::State& state, const std::vector<double>& latenciesMs) {
  // Each thread reports the median of its own latencies, and kAvgThreads shows the mean of those
  // medians over the eight threads rather than their sum.
  state.counters["median_ms"] = benchmark::Counter(median(latenciesMs), benchmark::Counter::kAvgThreads);
  // kIsRate divides the iterations of all threads by the elapsed time, which is wall time because
  // the benchmarks use real time.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each client keeps its connection open, as a polling dashboard would; the library closes a
// connection after a few requests, and the client then opens the next one.
void BM_TemplateKeepAlive(benchmark::State& state) {
  int fd = rawhttp::connectTo(gPort);
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rawhttp::Reply reply;
    if (fd >= 0 && rawhttp::sendAll(fd, kRequest)) reply = rawhttp::readReply(fd);
    // Status 0 means no reply arrived, either because the server closed this kept connection or
    // because the connect failed. The request is then retried once on a fresh connection.
    if (reply.status == 0) {
      if (fd >= 0) ::close(fd);
      fd = rawhttp::connectTo(gPort);
      if (fd >= 0 && rawhttp::sendAll(fd, kRequest)) reply = rawhttp::readReply(fd);
    }
    // A second failure ends this thread's run, so errors are never timed as requests.
    if (reply.status != 200) {
      state.SkipWithError("no template");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (fd >= 0) ::close(fd);
  reportLatency(state, latencies);
}
BENCHMARK(BM_TemplateKeepAlive)->Threads(8)->UseRealTime()->MinTime(3.0);

// A new connection per request, as one-off curl calls make them.
void BM_TemplateNewConnection(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const rawhttp::Reply reply = rawhttp::exchange(gPort, kClosingRequest);
    if (reply.status != 200) {
      state.SkipWithError("no template");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  reportLatency(state, latencies);
}
BENCHMARK(BM_TemplateNewConnection)->Threads(8)->UseRealTime()->MinTime(3.0);

// Detects the largest face in the test image and cuts the aligned chip from it. Returns null if
// the image fails to load or no face is found, and main treats that as fatal.
std::shared_ptr<FaceChip> cutChip() {
  Pellucor::SDK sdk;
  auto chip = std::make_shared<FaceChip>();
  if (sdk.setImage(std::string(PELLUCOR_TESTDATA_DIR) + "/images/grace_hopper.jpg") != Pellucor::SUCCESS)
    return nullptr;
  Pellucor::FaceBoxAndLandmarks face{};
  bool found = false;
  sdk.detectLargestFace(face, found);
  if (!found || sdk.extractAlignedFace(face, chip->data(), 0, 0, 0, 0, 1.0f) != Pellucor::SUCCESS)
    return nullptr;
  return chip;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const TestDir tempDir("pellucor_http_bench");
  const std::filesystem::path root = tempDir.path();
  std::filesystem::create_directories(root / "logs");
  // Set before DbManager and HttpServer are built, so both use the temporary directory rather than
  // a real configuration.
  setenv("PELLUCOR_CONFIG_DIR", (root / "config").c_str(), 1);
  setenv("PELLUCOR_LOG_DIR", (root / "logs").c_str(), 1);
  {
    auto quiet = std::make_shared<spdlog::logger>("seed", std::make_shared<spdlog::sinks::null_sink_mt>());
    // Writes the default configuration with a logger that discards everything. The scope closes
    // this manager before the server is built.
    DbManager db(quiet);
    db.initializeDefaults();
  }

  DataStore dataStore;
  const auto chip = cutChip();
  if (!chip) {
    std::fprintf(stderr, "no face chip could be cut from the test image\n");
    return 1;
  }
  // No loop ticks here, so the chip stays fresh for the whole run.
  dataStore.updateData(chip);

  std::unique_ptr<HttpServer> server;
  // Up to five attempts, because the port freePort reports may be taken before the server binds
  // it. Each attempt polls with a connect every 10 ms, for 500 × 10 ms = 5 s at most.
  for (int attempt = 0; attempt < 5 && gPort == 0; ++attempt) {
    const int port = rawhttp::freePort();
    setenv("PELLUCOR_HTTP_PORT", std::to_string(port).c_str(), 1);
    server = std::make_unique<HttpServer>(dataStore);
    for (int wait = 0; wait < 500; ++wait) {
      const int fd = rawhttp::connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        gPort = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A server that never accepted a connection is destroyed before the next port is tried.
    if (gPort == 0) server.reset();
  }
  if (gPort == 0) return 1;

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the server while dataStore, which it was built on, and the temporary directory still
  // exist.
  server.reset();
  return 0;
}
