#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator.h"
#include "rawWebSocketClient.h"
#include "resident_memory.h"
#include "telemetryPackets.h"
#include "telemetryServer.h"
#include "telemetryTestSupport.h"

namespace {

using namespace std::chrono_literals;

const char kNewConnection[] = "New websocket connection: ";
const char kConnectionClosed[] = "Websocket connection closed: ";
const char kRunRestarted[] = "Exception thrown from m_io_service->run(). Restarting m_io_service->run()";

class TelemetryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useLogDir(logDir);
    server = startOnFreePort(log.logger, port);
  }

  int opened() { return log.sink->count(kNewConnection); }
  // The connection has left the set, whichever way its close handler ended.
  int gone() { return log.sink->count(kConnectionClosed) + log.sink->count(kRunRestarted); }
  int errors() { return log.sink->count("error: ") + log.sink->count("critical: "); }

  void connectRaw(RawWebSocketClient& client, const std::string& host = "127.0.0.1") {
    const int before = opened();
    ASSERT_TRUE(client.connect(host, port));
    ASSERT_TRUE(waitUntil([&] { return opened() > before; }, 5s));
  }

  // A client that connects now receives `packet`.
  void expectNewClientServed(const std::string& packet) {
    RawWebSocketClient client;
    connectRaw(client);
    server->sendData(packet);
    WebSocketFrame frame;
    ASSERT_TRUE(client.readFrame(frame, 5s));
    EXPECT_EQ(frame.payload, packet);
  }

  TestDir logDir{"pellucor_telemetry"};
  CapturingLogger log;
  unsigned short port = 0;
  std::unique_ptr<TelemetryServer> server;
};

std::string bigPacket() {
  // A full packet with a chip of the size the camera sends, so it spans many TCP segments.
  return buildFullPacket(PacketSource{"cam {0}", true, true}, "16-12-2026 10:00:00.123", 98.6f,
                         TempMetrics::Metrics{98.1f, 98.2f}, ROI{10, 20, 110, 140}, ROI{40, 50, 60, 60},
                         std::string(40000, 'Q'), Pellucor::NO_MASK, Pellucor::GLASSES);
}

TEST_F(TelemetryServerTest, EveryClientGetsEachPacketAsOneIdenticalTextFrame) {
  RawWebSocketClient overIpv4;
  RawWebSocketClient overIpv6;
  connectRaw(overIpv4, "127.0.0.1");
  EXPECT_EQ(log.sink->count(std::string(kNewConnection) + "::ffff:127.0.0.1"), 1);
  // The wildcard socket is dual-stack; the IPv6 loopback may be missing in a container.
  if (overIpv6.connect("::1", port)) {
    ASSERT_TRUE(waitUntil([&] { return opened() == 2; }, 5s));
    EXPECT_EQ(log.sink->count(std::string(kNewConnection) + "::1"), 1);
  } else {
    connectRaw(overIpv6, "127.0.0.1");
  }
  PythonClient independent(port);
  std::string line;
  ASSERT_TRUE(independent.readLine(line, 10s));
  ASSERT_EQ(line, "open");
  ASSERT_TRUE(waitUntil([&] { return opened() == 3; }, 5s));

  const std::vector<std::string> packets = {bigPacket(), "{\"a\": \"{} ü\"}", "x"};
  for (const auto& packet : packets) server->sendData(packet);

  for (RawWebSocketClient* client : {&overIpv4, &overIpv6}) {
    for (const auto& packet : packets) {
      WebSocketFrame frame;
      ASSERT_TRUE(client->readFrame(frame, 5s));
      EXPECT_TRUE(frame.fin);
      EXPECT_EQ(frame.opcode, RawWebSocketClient::kText);
      EXPECT_EQ(frame.payload, packet);
    }
  }
  for (const auto& packet : packets) {
    ASSERT_TRUE(independent.readLine(line, 5s));
    const auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["type"], "text");
    EXPECT_EQ(event["data"], packet);
  }

  // Clients that answer the close let the destructor return at once.
  const auto started = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  for (RawWebSocketClient* client : {&overIpv4, &overIpv6}) {
    WebSocketFrame frame;
    ASSERT_TRUE(client->readFrame(frame, 5s));
    ASSERT_EQ(frame.opcode, RawWebSocketClient::kClose);
    EXPECT_EQ(frame.payload, std::string("\x03\xe9", 2));  // 1001, going away
    client->sendFrame(RawWebSocketClient::kClose, frame.payload);
  }
  ASSERT_EQ(destroyed.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(independent.readLine(line, 5s));
  EXPECT_EQ(line, "closed 1001");
  EXPECT_EQ(independent.wait(5s), 0);
  EXPECT_EQ(gone(), 3);
}

TEST_F(TelemetryServerTest, ABurstArrivesWholeAndInOrderWhileTheClientReads) {
  // Packets handed over faster than they are written pile up on their way to the I/O
  // thread and are queued there together, with the back-pressure check made on that thread
  // (under ThreadSanitizer this is where a check made on the sender's thread shows as a race).
  RawWebSocketClient reader;
  connectRaw(reader);
  const int packets = 3000;
  std::promise<int> receivedInOrder;
  std::thread reading([&] {
    int count = 0;
    WebSocketFrame frame;
    while (count < packets && reader.readFrame(frame, 10s)) {
      if (frame.payload != "packet " + std::to_string(count) + std::string(200, '.')) break;
      ++count;
    }
    receivedInOrder.set_value(count);
  });
  for (int i = 0; i < packets; ++i) server->sendData("packet " + std::to_string(i) + std::string(200, '.'));
  auto received = receivedInOrder.get_future();
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(received.get(), packets);
  reading.join();
  EXPECT_EQ(errors(), 0);
}

TEST_F(TelemetryServerTest, TextThatIsNotUtf8IsRefusedPerConnectionAndClosesIt) {
  RawWebSocketClient client;
  connectRaw(client);
  server->sendData("\xff not UTF-8");
  WebSocketFrame frame;
  ASSERT_TRUE(client.readFrame(frame, 5s));
  EXPECT_EQ(frame.opcode, RawWebSocketClient::kClose);
  EXPECT_EQ(frame.payload, std::string("\x03\xe9", 2));  // 1001, going away
  EXPECT_EQ(errors(), 1);
}

// Reads from `fd` until `out` holds `count` bytes or a second passes without any.
bool readBytes(int fd, std::string& out, std::size_t count) {
  while (out.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) return false;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

TEST_F(TelemetryServerTest, AClientOfTheOldestDraftGetsFramesOfItsOwnForm) {
  // That draft sends no version header and frames text as 0x00, the text, 0xFF; the frame
  // built once for everyone else would be garbage to it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
      "Origin: http://127.0.0.1\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";
  ASSERT_EQ(::send(fd, handshake.data(), handshake.size(), 0), static_cast<ssize_t>(handshake.size()));
  std::string reply;
  while (reply.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(readBytes(fd, reply, reply.size() + 1));
  const std::size_t headerEnd = reply.find("\r\n\r\n") + 4;
  ASSERT_TRUE(readBytes(fd, reply, headerEnd + 16)) << reply;  // the challenge's answer
  ASSERT_EQ(reply.compare(0, 12, "HTTP/1.1 101"), 0) << reply;
  ASSERT_TRUE(waitUntil([&] { return opened() == 1; }, 5s));
  RawWebSocketClient current;
  connectRaw(current);

  server->sendData("first");
  server->sendData("second");
  std::string frames;
  ASSERT_TRUE(readBytes(fd, frames, 15));
  EXPECT_EQ(frames, std::string("\0first\xff\0second\xff", 15));
  for (const char* text : {"first", "second"}) {
    WebSocketFrame frame;
    ASSERT_TRUE(current.readFrame(frame, 5s));
    EXPECT_EQ(frame.payload, text);
  }
  EXPECT_EQ(errors(), 0);
  ::close(fd);
}

TEST_F(TelemetryServerTest, WithoutClientsSendingLogsNothing) {
  const auto before = log.sink->lines().size();
  server->sendData("{}");
  EXPECT_EQ(log.sink->lines().size(), before);
}

TEST_F(TelemetryServerTest, WhatClientsSendChangesNothing) {
  RawWebSocketClient talker;
  RawWebSocketClient listener;
  connectRaw(talker);
  connectRaw(listener);

  ASSERT_TRUE(talker.sendFrame(RawWebSocketClient::kText, "{\"websocket_port\": 1}"));
  ASSERT_TRUE(talker.sendFrame(RawWebSocketClient::kBinary, std::string("\0\1\2", 3)));
  ASSERT_TRUE(talker.sendFrame(RawWebSocketClient::kPing, "are you there"));
  WebSocketFrame frame;
  ASSERT_TRUE(talker.readFrame(frame, 5s));
  EXPECT_EQ(frame.opcode, RawWebSocketClient::kPong);
  EXPECT_EQ(frame.payload, "are you there");
  EXPECT_FALSE(talker.readFrame(frame, 300ms)) << "unexpected frame " << frame.opcode;
  EXPECT_FALSE(listener.readFrame(frame, 50ms));

  server->sendData("after");
  for (RawWebSocketClient* client : {&talker, &listener}) {
    ASSERT_TRUE(client->readFrame(frame, 5s));
    EXPECT_EQ(frame.payload, "after");
  }
  EXPECT_EQ(errors(), 0);
  EXPECT_EQ(gone(), 0);
}

TEST_F(TelemetryServerTest, ClientThatDropsItsConnectionIsRemovedAndOthersGoOn) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "plain close without handshake");
    RawWebSocketClient dropper;
    RawWebSocketClient stayer;
    connectRaw(dropper);
    connectRaw(stayer);
    const int goneBefore = gone();
    const int restartsBefore = log.sink->count(kRunRestarted);

    if (reset) {
      dropper.dropWithoutClose();
    } else {
      dropper.closeSocket();
    }
    ASSERT_TRUE(waitUntil([&] { return gone() == goneBefore + 1; }, 5s));
    // The peer's address was read while it opened: its close is logged under it, not
    // left to fail on a socket that is gone.
    EXPECT_EQ(log.sink->count(kRunRestarted), restartsBefore);
    EXPECT_EQ(log.sink->count(std::string(kConnectionClosed) + "::ffff:127.0.0.1"),
              log.sink->count(kConnectionClosed));

    // The dropped handle has left the set: sending finds nothing to fail on.
    const int errorsBefore = log.sink->count(": ") - log.sink->count("info: ");
    for (int i = 0; i < 5; ++i) server->sendData("packet " + std::to_string(i));
    for (int i = 0; i < 5; ++i) {
      WebSocketFrame frame;
      ASSERT_TRUE(stayer.readFrame(frame, 5s));
      EXPECT_EQ(frame.payload, "packet " + std::to_string(i));
    }
    EXPECT_EQ(log.sink->count(": ") - log.sink->count("info: "), errorsBefore);
    stayer.dropWithoutClose();
    ASSERT_TRUE(waitUntil([&] { return gone() == goneBefore + 2; }, 5s));
  }
}

// A raw socket that sends a whole opening handshake and resets at once, without waiting for
// the 101: the reset reaches the server while, or just after, the connection opens.
void resetRightAfterHandshake(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)!::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
}

TEST_F(TelemetryServerTest, ClientsThatResetRightAfterTheHandshakeAreForgotten) {
  constexpr int kThreads = 4;
  constexpr int kRoundsPerThread = 50;
  std::vector<std::thread> churners;
  for (int t = 0; t < kThreads; ++t) {
    churners.emplace_back([&] {
      for (int i = 0; i < kRoundsPerThread; ++i) {
        // Both timings: reset before and after the 101 has arrived.
        resetRightAfterHandshake(port);
        RawWebSocketClient client;
        if (client.connect("127.0.0.1", port)) client.dropWithoutClose();
      }
    });
  }
  for (std::thread& churner : churners) churner.join();
  constexpr int kClients = kThreads * kRoundsPerThread * 2;

  // Every packet reaches the good client; the log settles, whatever the dead handles were.
  RawWebSocketClient good;
  connectRaw(good);
  auto sendAndRead = [&](int count) {
    for (int i = 0; i < count; ++i) {
      server->sendData("packet " + std::to_string(i));
      WebSocketFrame frame;
      ASSERT_TRUE(good.readFrame(frame, 5s));
      ASSERT_EQ(frame.payload, "packet " + std::to_string(i));
    }
  };
  std::size_t settled = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        sendAndRead(1);
        std::this_thread::sleep_for(100ms);
        const std::size_t lines = log.sink->lines().size();
        const bool still = lines == settled;
        settled = lines;
        return still;
      },
      20s));
  // A handle left in the set would cost lines on every packet from here on.
  sendAndRead(50);
  EXPECT_EQ(log.sink->lines().size(), settled);
  // Beyond each connection's own opening and closing lines, at most one line per client.
  const int extra = static_cast<int>(settled) - opened() - log.sink->count(kConnectionClosed);
  EXPECT_LE(extra, kClients) << extra << " lines beyond opening and closing";
  EXPECT_LE(log.sink->count(kConnectionClosed), opened() + kClients);
  EXPECT_EQ(log.sink->count(kRunRestarted), 0);

  // Every dead connection has left the set: only the good one is closed at the end.
  const int closedBefore = log.sink->count(kConnectionClosed);
  server.reset();
  EXPECT_EQ(log.sink->count(kConnectionClosed), closedBefore + 1);
}

TEST_F(TelemetryServerTest, SecondServerOnABusyPortFailsWithoutAThread) {
  const int threadsBefore = threadCount();
  EXPECT_THROW(TelemetryServer(log.logger, port), websocketpp::exception);
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(log.sink->count("info: Starting websocket server on port " + std::to_string(port)), 2);

  // The first server still serves.
  expectNewClientServed("still here");
}

TEST_F(TelemetryServerTest, DestructionWaitsForTheCloseTimeoutOfASilentClient) {
  RawWebSocketClient silent;
  connectRaw(silent);
  const int threadsWithServer = threadCount();
  const auto started = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  // The server's thread has been joined; under emulation the host thread that carried it
  // ends a moment after the join returns.
  if (pellucor_test::underEmulation()) waitUntil([&] { return threadCount() == threadsWithServer - 1; }, 5s);
  EXPECT_EQ(threadCount(), threadsWithServer - 1);
  EXPECT_EQ(gone(), 1);
}

TEST_F(TelemetryServerTest, ClientThatStopsReadingIsClosedOnceItsQueueIsFull) {
  RawWebSocketClient stalled;
  ASSERT_TRUE(stalled.connect("127.0.0.1", port, 4096));
  RawWebSocketClient reader;
  ASSERT_TRUE(waitUntil([&] { return opened() == 1; }, 5s));
  connectRaw(reader);

  // 2 MB/s, far beyond the camera's pace: one a reading client keeps up with also on a loaded
  // machine, so that only the stalled one falls behind.
  const int packets = 100;
  const std::string filler(64 * 1024, 'z');
  std::promise<int> receivedInOrder;
  std::thread reading([&] {
    int count = 0;
    WebSocketFrame frame;
    while (count < packets && reader.readFrame(frame, 10s)) {
      if (frame.payload != std::to_string(count) + filler) break;
      ++count;
    }
    receivedInOrder.set_value(count);
  });
  for (int i = 0; i < packets; ++i) {
    server->sendData(std::to_string(i) + filler);
    std::this_thread::sleep_for(30ms);
  }
  auto received = receivedInOrder.get_future();
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(received.get(), packets);
  reading.join();

  EXPECT_EQ(log.sink->count("warning: Closing websocket connection that stopped reading: "), 1);
  // No send failed; the only error lines allowed are the pair of a close handler that found
  // the stalled peer gone, should its close have timed out already on a slow machine.
  EXPECT_EQ(errors(), 2 * log.sink->count(kRunRestarted));
  // The stalled client never answers the close, so the library ends it after its timeout.
  EXPECT_TRUE(waitUntil([&] { return gone() == 1; }, 8s));
}

// The close code of a close frame, 0 when it carries none.
int closeCode(const WebSocketFrame& frame) {
  if (frame.payload.size() < 2) return 0;
  return (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
}

TEST_F(TelemetryServerTest, MessageBeyondTheLimitClosesThatClientWith1009) {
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
    restartPeakCount();
    const long before = residentKb("VmRSS");
    const BackgroundFrameSender sending(sender, RawWebSocketClient::kBinary, c.bytes, 'z');
    WebSocketFrame frame;
    const bool gotFrame = sender.readFrame(frame, c.closed ? 5000ms : 500ms);
    if (c.closed) {
      ASSERT_TRUE(gotFrame);
      EXPECT_EQ(frame.opcode, RawWebSocketClient::kClose);
      EXPECT_EQ(closeCode(frame), 1009);
    } else {
      EXPECT_FALSE(gotFrame) << "unexpected frame " << frame.opcode;
    }
    const long growth = residentKb("VmHWM") - before;
    std::printf("peak resident growth for a %zu-byte client message: %ld kB\n", c.bytes, growth);
    EXPECT_LT(growth, 16 * 1024);

    server->sendData("still served");
    ASSERT_TRUE(listener.readMessage(frame, 5s));
    EXPECT_EQ(frame.payload, "still served");
  }
}

// CPU time of the whole process, in milliseconds.
long cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

TEST_F(TelemetryServerTest, ServerWithoutClientsIsQuietAfterHeavyChurn) {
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
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& churner : churners) churner.join();
  ASSERT_TRUE(waitUntil([&] { return gone() >= dropped; }, 20s)) << gone() << " of " << dropped.load();
  std::this_thread::sleep_for(500ms);

  const long cpuBefore = cpuMs();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const long usedMs = cpuMs() - cpuBefore;
  const auto wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore)
          .count();
  std::printf("CPU while quiet after churn: %ld ms in %ld ms\n", usedMs, static_cast<long>(wallMs));
  // A spinning I/O thread would use about all of the wall time.
  EXPECT_LT(usedMs, wallMs / 10);

  expectNewClientServed("after churn");
}

}  // namespace

namespace {

// Bytes the kernel holds unsent on the server's side of connections to `port` (IPv4 and IPv6
// sockets of this process's network namespace).
long kernelSendQueueBytes(unsigned short port) {
  long total = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* file = std::fopen(table, "r");
    if (file == nullptr) continue;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (header) {
        header = false;
        continue;
      }
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line, "%*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port) total += static_cast<long>(tx);
    }
    std::fclose(file);
  }
  return total;
}

}  // namespace

// Clients that stop reading cost a bounded amount and only for a few seconds: each is dropped
// once it has fallen behind, the kernel's queues for them stay small meanwhile, and a client
// that reads receives every packet throughout.
TEST_F(TelemetryServerTest, SlowReadersAreDroppedWithinSecondsAndTheirKernelQueuesStayBounded) {
  constexpr int kStalled = 20;
  std::vector<std::unique_ptr<RawWebSocketClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawWebSocketClient>());
    ASSERT_TRUE(stalled.back()->connect("127.0.0.1", port, 4096));
  }
  RawWebSocketClient reader;
  ASSERT_TRUE(waitUntil([&] { return opened() == kStalled; }, 5s));
  connectRaw(reader);

  std::atomic<int> received{0};
  std::atomic<bool> sending{true};
  std::thread reading([&] {
    WebSocketFrame frame;
    while (sending && reader.readFrame(frame, 5s)) ++received;
  });
  // About the camera's pace and size of packets, a little faster.
  const std::string packet = bigPacket();
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(8 * pellucor_test::emulationSlowdown());
  long largestQueue = 0;
  int sent = 0;
  while (log.sink->count("Closing websocket connection that stopped reading: ") < kStalled &&
         std::chrono::steady_clock::now() - start < limit) {
    server->sendData(packet);
    ++sent;
    largestQueue = std::max(largestQueue, kernelSendQueueBytes(port));
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 10; ++i) {
    server->sendData(packet);
    ++sent;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(waitUntil([&] { return received.load() == sent; }, 10s)) << received << " of " << sent;
  sending = false;
  reading.join();
  std::printf("%d stalled clients dropped after %lld ms; largest kernel send queue %ld kB\n", kStalled,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              largestQueue / 1024);
  RecordProperty("largest_kernel_send_queue_kb", std::to_string(largestQueue / 1024));
  EXPECT_EQ(log.sink->count("Closing websocket connection that stopped reading: "), kStalled);
  EXPECT_LT(took, limit);
  // Each socket's send buffer is what the server asked for, doubled by the kernel.
  EXPECT_LT(largestQueue, kStalled * 4L * TelemetryServer::kSendBufferBytes);
  EXPECT_EQ(log.sink->count("critical: "), 0);
  EXPECT_TRUE(waitUntil([&] { return gone() == kStalled; }, 5s));
  EXPECT_TRUE(waitUntil([&] { return kernelSendQueueBytes(port) == 0; }, 5s));
}

// Past the cap a connection is closed as soon as it is accepted, before its handshake; the
// clients within it are served as before, and a place that frees up is taken again.
TEST(TelemetryServerCapTest, ClientsBeyondTheCapAreRefusedAtOnce) {
  TestDir dir{"pellucor_telemetry_cap"};
  useLogDir(dir);
  CapturingLogger log;
  std::unique_ptr<TelemetryServer> server;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = freePort();
    try {
      server = std::make_unique<TelemetryServer>(log.logger, port, 3);
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawWebSocketClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawWebSocketClient>());
    ASSERT_TRUE(clients.back()->connect("127.0.0.1", port));
  }
  const auto start = std::chrono::steady_clock::now();
  RawWebSocketClient refused;
  EXPECT_FALSE(refused.connect("127.0.0.1", port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s * pellucor_test::emulationSlowdown());
  server->sendData("packet");
  for (auto& client : clients) {
    WebSocketFrame frame;
    ASSERT_TRUE(client->readFrame(frame, 5s));
    EXPECT_EQ(frame.payload, "packet");
  }
  clients.pop_back();
  EXPECT_TRUE(waitUntil([&] { return RawWebSocketClient().connect("127.0.0.1", port); }, 5s));
}
