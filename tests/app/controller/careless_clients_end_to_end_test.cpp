// The screening program end to end against careless network clients: the README's settings
// example (a POST without a body), a 50 MB request body and an 8 MB WebSocket message, each
// measured by the program's own peak resident memory while screening runs on.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/raw_http.h"
#include "end_to_end_checks.h"
#include "rawWebSocketClient.h"
#include "resident_memory.h"

namespace {

using namespace end_to_end;

constexpr long kLargestGrowthKb = 16 * 1024;

TEST(CarelessClientsEndToEnd, SettingsExampleWorksAndLargeInputsCostNoMemory) {
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(3, seconds(30)));
  const std::string pid = std::to_string(run->program().pid());

  // What curl -X POST "http://localhost:8090/config?temperature_unit=C" sends.
  rawhttp::Reply reply = rawhttp::exchange(
      run->httpPort(), "POST /config?temperature_unit=C HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
      5000);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Success");
  reply = rawhttp::exchange(run->httpPort(), "GET /config HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)["temperature_unit"], "C");

  // A 50 MB body, announced by its length, sent from one small buffer.
  restartPeakCount(pid);
  long before = residentKb("VmRSS", pid);
  const int fd = rawhttp::connectTo(run->httpPort());
  ASSERT_GE(fd, 0);
  constexpr std::size_t kBodyBytes = 50 * 1024 * 1024;
  rawhttp::sendAll(fd,
                   "POST /config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                       std::to_string(kBodyBytes) + "\r\n\r\n");
  const std::string block(64 * 1024, 'j');
  for (std::size_t sent = 0; sent < kBodyBytes && rawhttp::sendAll(fd, block); sent += block.size()) {
  }
  reply = rawhttp::readReply(fd, 20000);
  ::close(fd);
  EXPECT_EQ(reply.status, 413);
  long growth = residentKb("VmHWM", pid) - before;
  std::printf("program's peak resident growth for a 50 MB request body: %ld kB\n", growth);
  EXPECT_LT(growth, kLargestGrowthKb);

  // An 8 MB client message: that client is closed with 1009, the run's own client reads on.
  RawWebSocketClient sender;
  ASSERT_TRUE(sender.connect("127.0.0.1", static_cast<unsigned short>(run->websocketPort())));
  restartPeakCount(pid);
  before = residentKb("VmRSS", pid);
  std::optional<BackgroundFrameSender> sending;
  sending.emplace(sender, RawWebSocketClient::kBinary, 8 * 1024 * 1024, 'z');
  WebSocketFrame frame;
  bool closed = false;
  while (!closed && sender.readFrame(frame, std::chrono::milliseconds(5000))) {
    closed = frame.opcode == RawWebSocketClient::kClose;
  }
  ASSERT_TRUE(closed);
  ASSERT_GE(frame.payload.size(), 2u);
  EXPECT_EQ(
      (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]),
      1009);
  growth = residentKb("VmHWM", pid) - before;
  std::printf("program's peak resident growth for an 8 MB client message: %ld kB\n", growth);
  EXPECT_LT(growth, kLargestGrowthKb);
  const std::size_t packetsBefore = run->packets().size();
  EXPECT_TRUE(run->waitForPackets(packetsBefore + 3, seconds(30)));
  sending.reset();

  expectCleanStop(*run);
}

}  // namespace
