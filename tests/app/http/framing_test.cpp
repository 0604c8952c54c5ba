// Request framing as an attacker on the camera's network tries it: heads whose end or body a
// reader could take two ways, lengths in odd forms, heads without end, connections that stay
// silent or trickle. Over real sockets against the real server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator.h"
#include "open_files.h"
#include "resident_memory.h"
#include "server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A request no client sent: it would change the display text if any reading took it for one.
const std::string kHidden =
    "POST /config?display_text=SMUGGLED HTTP/1.1\r\nHost: camera\r\nContent-Length: 0\r\n\r\n";

class FramingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    seedStore();
    startServer();
  }

  std::string stored(const std::string& key) {
    return nlohmann::json::parse(get("/config").body).at(key).get<std::string>();
  }

  // Sends `bytes` in one write and reads one reply; `closed` tells whether the server then
  // ended the connection (nothing more came within a second).
  rawhttp::Reply sendOnce(const std::string& bytes, bool& closed) {
    const int fd = rawhttp::connectTo(port);
    EXPECT_GE(fd, 0);
    rawhttp::Reply reply;
    closed = false;
    if (rawhttp::sendAll(fd, bytes)) {
      reply = rawhttp::readReply(fd, 5000 * pellucor_test::emulationSlowdown());
      pollfd ready{fd, POLLIN, 0};
      char byte;
      closed =
          ::poll(&ready, 1, 1000 * pellucor_test::emulationSlowdown()) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
    return reply;
  }

  static int secondsScaled(int seconds) { return seconds * pellucor_test::emulationSlowdown(); }
};

TEST_F(FramingTest, AmbiguousFramingIsRefusedAndTheHiddenRequestNeverRuns) {
  const std::string n = std::to_string(kHidden.size());
  struct Case {
    const char* what;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"two differing lengths", "Content-Length: 0\r\nContent-Length: " + n + "\r\n"},
      {"the same length twice", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n"},
      {"a list of lengths", "Content-Length: 0, " + n + "\r\n"},
      {"a hexadecimal length", "Content-Length: 0x48\r\n"},
      {"a signed length", "Content-Length: +" + n + "\r\n"},
      {"a negative length", "Content-Length: -1\r\n"},
      {"white space before the colon", "Content-Length : " + n + "\r\n"},
      {"a length on a folded line", "X-Note: a\r\n Content-Length: " + n + "\r\n"},
      {"Transfer-Encoding beside a length", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
      {"Transfer-Encoding with white space before the colon",
       "Transfer-Encoding : chunked\r\nContent-Length: " + n + "\r\n"},
      {"a field line without colon", "Content-Length " + n + "\r\n"},
      {"a NUL in a field", std::string("X-Note: a\0b\r\nContent-Length: ", 29) + n + "\r\n"},
      {"a bare line feed", "Content-Length: " + n + "\nX-Note: a\r\n"},
  };
  for (const char* method : {"GET /config", "POST /config?display_text=REFUSED"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.what);
      bool closed = false;
      const rawhttp::Reply reply = sendOnce(
          std::string(method) + " HTTP/1.1\r\nHost: camera\r\n" + c.fields + "\r\n" + kHidden, closed);
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
      EXPECT_EQ(reply.head.find("Keep-Alive"), std::string::npos) << reply.head;
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_NE(stored("display_text"), "SMUGGLED");
  EXPECT_NE(stored("display_text"), "REFUSED") << "a refused request ran";
}

TEST_F(FramingTest, HeadsWithoutHostOrWithOtherFaultsAreRefused) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /config HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /config HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"double space in the request line", "GET  /config HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown version", "GET /config HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"chunked body", "POST /config HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const rawhttp::Reply reply = sendOnce(c.request, closed);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
    EXPECT_TRUE(closed);
  }
  // HTTP/1.0 needs no Host.
  bool closed = false;
  EXPECT_EQ(sendOnce("GET /default-config HTTP/1.0\r\n\r\n", closed).status, 200);
}

TEST_F(FramingTest, LengthsBeyondTheBoundAreRefusedAtOnce) {
  struct Case {
    std::string length;
    int status;
  };
  for (const Case& c : {Case{"70000", 413}, Case{"99999999999999999999", 413},
                        Case{"18446744073709551616", 413}, Case{"00065537", 413}}) {
    SCOPED_TRACE(c.length);
    // The head alone, the connection left open: a server waiting for the body would not
    // answer before its deadline.
    const auto start = Clock::now();
    bool closed = false;
    const rawhttp::Reply reply = sendOnce(
        "POST /config HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: " + c.length +
            "\r\n\r\n",
        closed);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "Error: Request body larger than 65536 bytes");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(secondsScaled(2)));
    EXPECT_TRUE(closed);
  }
  // Leading zeros are still one decimal length.
  bool closed = false;
  const std::string body = "temperature_unit=C";
  const rawhttp::Reply reply = sendOnce(
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 000" +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
      closed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Success");
}

// What one client costs at most, whatever it sends: four clients send a 64 MiB request line and
// one sends a million field lines; each is refused once past its bound, and the peak resident
// memory of the process (server and clients) hardly moves.
TEST_F(FramingTest, EndlessHeadsAreRefusedWithinTheirBoundsAndCostNoMemory) {
  restartPeakCount();
  const long before = residentKb("VmRSS");
  const std::string block(64 * 1024, 'a');
  auto flood = [&](const std::string& start, const std::string& unit, std::size_t units, int& status) {
    const int fd = rawhttp::connectTo(port);
    if (fd < 0) return;
    // Sends until the reply is there, as a client that reads while it writes.
    bool sending = rawhttp::sendAll(fd, start);
    for (std::size_t i = 0; sending && i < units; ++i) {
      pollfd replied{fd, POLLIN, 0};
      if (::poll(&replied, 1, 0) == 1) break;
      sending = rawhttp::sendAll(fd, unit);
    }
    status = rawhttp::readReply(fd, 10000 * pellucor_test::emulationSlowdown()).status;
    ::close(fd);
  };
  std::string fields;
  for (int i = 0; i < 10000; ++i) fields += "X: y\r\n";
  std::vector<int> statuses(5, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] { flood("GET /", block, 1024, statuses[i]); });
  }
  clients.emplace_back([&] { flood("GET /config HTTP/1.1\r\nHost: a\r\n", fields, 100, statuses[4]); });
  for (auto& client : clients) client.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(statuses[i], 414);
  EXPECT_EQ(statuses[4], 431);
  const long growth = residentKb("VmHWM") - before;
  RecordProperty("peak_growth_kb", std::to_string(growth));
  std::printf("peak resident growth for 4 x 64 MiB request lines and 1e6 fields: %ld kB\n", growth);
  EXPECT_LT(growth, 8 * 1024);
  EXPECT_EQ(get("/config").status, 200);
}

// Silent and trickling connections take neither a worker nor more than their slot: a normal
// request is answered meanwhile, and once their deadline has passed the silent ones are closed
// and the trickling ones answered 408. Beyond the cap a connection is refused at once.
TEST_F(FramingTest, SilentAndTricklingClientsHoldUpNobody) {
  std::vector<int> silent, trickling;
  for (int i = 0; i < 50; ++i) {
    silent.push_back(rawhttp::connectTo(port));
    trickling.push_back(rawhttp::connectTo(port));
  }
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    const std::string head = "GET /config HTTP/1.1\r\nHost: camera\r\n";
    for (std::size_t at = 0; trickle && at < head.size(); ++at) {
      for (const int fd : trickling) rawhttp::sendAll(fd, head.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const rawhttp::Reply reply =
        rawhttp::exchange(port, "GET /default-config HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(secondsScaled(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The cap: the connections above hold 100 of its slots.
  const std::size_t cap = platform::connectionCaps().http;
  std::vector<int> more;
  for (std::size_t i = 100; i < cap; ++i) more.push_back(rawhttp::connectTo(port));
  const auto start = Clock::now();
  const rawhttp::Reply refused = rawhttp::exchange(port, "GET /config HTTP/1.1\r\nHost: camera\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Error: Too many connections");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(secondsScaled(2)));
  for (const int fd : more) ::close(fd);

  // Past the deadline: every silent connection closed without a reply, every trickling one
  // answered 408.
  int silentClosed = 0, timedOut408 = 0;
  for (const int fd : silent) {
    const rawhttp::Reply reply = rawhttp::readReply(fd, 1000 * secondsScaled(8));
    silentClosed += reply.status == 0 && !reply.timedOut;
    ::close(fd);
  }
  for (const int fd : trickling) {
    const rawhttp::Reply reply = rawhttp::readReply(fd, 1000 * secondsScaled(8));
    timedOut408 += reply.status == 408;
  }
  trickle = false;
  trickler.join();
  for (const int fd : trickling) ::close(fd);
  EXPECT_EQ(silentClosed, 50);
  EXPECT_EQ(timedOut408, 50);
}

}  // namespace
