// What careless clients may cost the telemetry server: a client message beyond the limit
// closes that client with 1009 without being buffered, and heavy connection churn leaves a
// server without clients quiet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rawWebSocketClient.h"
#include "telemetryServer.h"
#include "telemetryTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Log fragments counted to follow connections opening, closing, and the I/O loop restarting.
const char kNewConnection[] = "New websocket connection: ";
const char kConnectionClosed[] = "Websocket connection closed: ";
const char kRunRestarted[] = "Exception thrown from m_io_service->run(). Restarting m_io_service->run()";

// Each test gets a fresh log directory and its own server on a free port; opened() and gone()
// count log lines, and gone() adds restart lines because a close handler may end either way.
class ClientLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useFreshLogDir();
    server = startOnFreePort(log.logger, port);
  }
  int opened() { return log.sink->count(kNewConnection); }
  int gone() { return log.sink->count(kConnectionClosed) + log.sink->count(kRunRestarted); }
  // Returns only after a new open line appears, so the server has registered the connection before
  // the test sends anything.
  void connectRaw(RawWebSocketClient& client) {
    const int before = opened();
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return opened() > before; }, 5s));
  }

  CapturingLogger log;
  unsigned short port = 0;
  std::unique_ptr<TelemetryServer> server;
};

// Parses a line such as "VmHWM:   51234 kB": stol skips the spaces and stops at " kB". rfind with
// position 0 is a prefix test; -1 when the field is missing.
long residentKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The close code of a close frame, 0 when it carries none.
int closeCode(const WebSocketFrame& frame) {
  if (frame.payload.size() < 2) return 0;
  // Big-endian first two bytes: 0x03, 0xF1 gives 3 × 256 + 241 = 1009.
  return (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
}

// A message of exactly kLargestClientMessage bytes gets no reply; one byte more, or 8 MiB, gets a
// 1009 close. Peak resident growth must stay under 16 MiB, and the listener must still be served
// after each case.
TEST_F(ClientLimitsTest, MessageBeyondTheLimitClosesThatClientWith1009) {
  struct Case {
    std::size_t bytes;
    bool closed;
  };
  const std::vector<Case> cases = {
      {TelemetryServer::kLargestClientMessage, false},
      {TelemetryServer::kLargestClientMessage + 1, true},
      {8 * 1024 * 1024, true},
  };
  RawWebSocketClient listener;
  connectRaw(listener);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    RawWebSocketClient sender;
    connectRaw(sender);
    // Writing 5 starts the peak count afresh from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = residentKb("VmRSS");
    // Sent from a thread of its own: the server may stop reading once it has refused it.
    std::thread sending([&] { sender.sendFilledFrame(RawWebSocketClient::kBinary, c.bytes, 'z'); });
    WebSocketFrame frame;
    // The accepted case waits only 500 ms, enough to show no reply; the refused cases allow 5 s
    // for the close.
    const bool gotFrame = sender.readFrame(frame, c.closed ? 5000ms : 500ms);
    if (c.closed) {
      ASSERT_TRUE(gotFrame);
      EXPECT_EQ(frame.opcode, RawWebSocketClient::kClose);
      EXPECT_EQ(closeCode(frame), 1009);
    } else {
      EXPECT_FALSE(gotFrame) << "unexpected frame " << frame.opcode;
    }
    // VmHWM is the peak since the clear_refs reset, so subtracting the RSS before gives the peak
    // growth in kB.
    const long growth = residentKb("VmHWM") - before;
    std::printf("peak resident growth for a %zu-byte client message: %ld kB\n", c.bytes, growth);
    EXPECT_LT(growth, 16 * 1024);

    server->sendData("still served");
    ASSERT_TRUE(listener.readMessage(frame, 5s));
    EXPECT_EQ(frame.payload, "still served");
    // Dropping the sender's connection before the join lets a send that may still be blocked end,
    // so join can return.
    sender.dropWithoutClose();
    sending.join();
  }
}

// CPU time of the whole process, in milliseconds.
long cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed before dividing, so fractions from user and system time
  // add up before truncation.
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// 4 threads × 150 rounds make 600 connections; the 300 even rounds complete a handshake and count
// in `dropped` when connect succeeds, and the odd ones send half a request and reset.
TEST_F(ClientLimitsTest, ServerWithoutClientsIsQuietAfterHeavyChurn) {
  constexpr int kClients = 4;
  constexpr int kRounds = 150;
  std::atomic<int> dropped{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < kClients; ++t) {
    churners.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Alternately: a client that vanishes once open, and one that vanishes mid-handshake.
        if (i % 2 == 0) {
          RawWebSocketClient client;
          if (client.connect("127.0.0.1", port)) {
            client.dropWithoutClose();
            ++dropped;
          }
          continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          const std::string partial = "GET / HTTP/1.1\r\nHost: camera\r\nUpgrade: websocket\r\n";
          (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
          // Linger on with a zero timeout makes close() send a reset instead of a normal FIN.
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& churner : churners) churner.join();
  // Only clients that finished the handshake log an open, so only those in `dropped` are awaited.
  ASSERT_TRUE(waitUntil([&] { return gone() >= dropped; }, 20s)) << gone() << " of " << dropped.load();
  // A short pause lets the last close handlers finish before CPU time is measured.
  std::this_thread::sleep_for(500ms);

  const long cpuBefore = cpuMs();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const long usedMs = cpuMs() - cpuBefore;
  const auto wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("CPU while quiet after churn: %ld ms in %ld ms\n", usedMs, static_cast<long>(wallMs));
  // A spinning I/O thread would use about all of the wall time.
  EXPECT_LT(usedMs, wallMs / 10);

  // Still serving.
  RawWebSocketClient client;
  // The server still accepts and delivers after the churn.
  connectRaw(client);
  server->sendData("after churn");
  WebSocketFrame frame;
  ASSERT_TRUE(client.readMessage(frame, 5s));
  EXPECT_EQ(frame.payload, "after churn");
}

}  // namespace
