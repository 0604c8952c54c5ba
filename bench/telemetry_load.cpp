// Load run of the telemetry server: 100 clients over loopback, 30 packets a second for 20
// seconds with every client reading, then 40 seconds with one client that stops reading, then a
// churn of clients that vanish without a close. Prints the slowest sendData, the memory over
// time and whether every reading client got every packet in order; exits non-zero if not.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "freePort.h"
#include "rawWebSocketClient.h"
#include "telemetryPackets.h"
#include "telemetryServer.h"
#include "test_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 100;
constexpr int kPacketsPerSecond = 30;
constexpr int kSeconds = 20;
// Long enough for the stalled client's queue to pass the server's limit and for its close to
// time out, so that memory is seen to level off again.
constexpr int kStalledSeconds = 40;

// Counts the server's warnings and errors and remembers when the first warning came.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> warnings{0};
  std::atomic<int> errors{0};
  std::atomic<long long> firstWarningMs{-1};
  Clock::time_point started = Clock::now();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::warn) {
      if (warnings++ == 0) {
        firstWarningMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      }
    }
    if (msg.level >= spdlog::level::err) ++errors;
  }
  void flush_() override {}
};

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string packetText(int sequence) {
  // A chip of the size the camera's JPEG chips have after Base64 (about 6 KB).
  static const std::string chip(6000, 'Q');
  return buildFullPacket(PacketSource{std::to_string(sequence), true, false}, "16-12-2026 10:00:00.123",
                         98.6f, TempMetrics::Metrics{98.1f, 98.2f}, ROI{10, 20, 110, 140},
                         ROI{40, 50, 60, 60}, chip, Pellucor::NO_MASK, Pellucor::GLASSES);
}

struct RunResult {
  int packets = 0;
  bool allInOrder = true;
  double slowestSendMs = 0;
  double meanSendMs = 0;
  double p99SendMs = 0;
  double slowestSendCpuMs = 0;  // CPU time of this thread within the slowest call
  std::vector<long> residentBySecond;
};

// One load run; when `stalledClient` is set, the first client connects with a tiny receive
// buffer and never reads.
RunResult loadRun(bool stalledClient, int seconds, CountingSink& sink) {
  const int kPackets = kPacketsPerSecond * seconds;
  auto logger =
      std::make_shared<spdlog::logger>("load", std::shared_ptr<spdlog::sinks::sink>(&sink, [](auto*) {}));
  unsigned short port = 0;
  auto server = startOnFreePort(logger, port);

  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>());
    const int receiveBuffer = (stalledClient && i == 0) ? 4096 : 0;
    if (!clients.back()->connect("127.0.0.1", port, receiveBuffer)) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      std::exit(2);
    }
  }
  std::this_thread::sleep_for(500ms);  // let every open handler run

  std::vector<int> received(kClients, 0);
  std::vector<char> inOrder(kClients, 1);
  std::vector<std::thread> readers;
  for (int i = stalledClient ? 1 : 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      WebSocketFrame frame;
      while (received[i] < kPackets && clients[i]->readFrame(frame, 10s)) {
        if (frame.payload != packetText(received[i])) {
          inOrder[i] = 0;
          break;
        }
        ++received[i];
      }
    });
  }

  RunResult result;
  result.packets = kPackets;
  sink.started = Clock::now();
  const auto start = Clock::now();
  double totalSendMs = 0;
  std::vector<double> sendTimes;
  for (int sequence = 0; sequence < kPackets; ++sequence) {
    std::this_thread::sleep_until(start + sequence * std::chrono::microseconds(1000000 / kPacketsPerSecond));
    const std::string packet = packetText(sequence);
    const double cpuBefore = threadCpuMs();
    const auto before = Clock::now();
    server->sendData(packet);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    const double cpuMs = threadCpuMs() - cpuBefore;
    if (ms > result.slowestSendMs) {
      result.slowestSendMs = ms;
      result.slowestSendCpuMs = cpuMs;
    }
    sendTimes.push_back(ms);
    totalSendMs += ms;
    if (sequence % kPacketsPerSecond == 0) result.residentBySecond.push_back(residentKiB());
  }
  result.residentBySecond.push_back(residentKiB());
  result.meanSendMs = totalSendMs / kPackets;
  std::sort(sendTimes.begin(), sendTimes.end());
  result.p99SendMs = sendTimes[sendTimes.size() * 99 / 100];
  for (auto& reader : readers) reader.join();
  for (int i = stalledClient ? 1 : 0; i < kClients; ++i) {
    if (received[i] != kPackets || !inOrder[i]) {
      std::fprintf(stderr, "client %d got %d of %d packets%s\n", i, received[i], kPackets,
                   inOrder[i] ? "" : " (out of order)");
      result.allInOrder = false;
    }
  }
  const auto closing = Clock::now();
  server.reset();
  std::printf("  destruction took %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - closing).count());
  return result;
}

void report(const char* name, const RunResult& result, const CountingSink& sink) {
  std::printf("%s\n  every reading client got all %d packets in order: %s\n", name, result.packets,
              result.allInOrder ? "yes" : "NO");
  std::printf(
      "  sendData to %d connections: slowest %.3f ms (%.3f ms of it on the CPU), 99th percentile "
      "%.3f ms, mean %.3f ms\n",
      kClients, result.slowestSendMs, result.slowestSendCpuMs, result.p99SendMs, result.meanSendMs);
  std::printf("  resident memory (KiB) each second:");
  for (long kib : result.residentBySecond) std::printf(" %ld", kib);
  std::printf("\n  server warnings %d (first after %lld ms), errors %d\n", sink.warnings.load(),
              sink.firstWarningMs.load(), sink.errors.load());
}

// Clients that vanish without a close, many times over: memory must come back to where it was.
void churn() {
  CountingSink sink;
  auto logger =
      std::make_shared<spdlog::logger>("churn", std::shared_ptr<spdlog::sinks::sink>(&sink, [](auto*) {}));
  unsigned short port = 0;
  auto server = startOnFreePort(logger, port);
  long residentAfterFirst = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<RawWebSocketClient>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<RawWebSocketClient>());
      clients.back()->connect("127.0.0.1", port);
    }
    server->sendData(packetText(round));
    for (auto& client : clients) client->dropWithoutClose();
    std::this_thread::sleep_for(100ms);
    if (round == 1) residentAfterFirst = residentKiB();
  }
  std::printf(
      "churn: 1000 clients dropped without a close: resident %ld KiB after 100, %ld KiB after 1000; "
      "errors logged %d\n",
      residentAfterFirst, residentKiB(), sink.errors.load());
}

}  // namespace

int main() {
  const TestDir logDir("pellucor_telemetry_load");
  setenv("PELLUCOR_LOG_DIR", logDir.path().c_str(), 1);

  CountingSink readingSink;
  const RunResult reading = loadRun(false, kSeconds, readingSink);
  report("all clients reading:", reading, readingSink);

  CountingSink stalledSink;
  const RunResult stalled = loadRun(true, kStalledSeconds, stalledSink);
  report("one client stops reading (40 s):", stalled, stalledSink);

  churn();
  return reading.allInOrder && stalled.allInOrder ? 0 : 1;
}
