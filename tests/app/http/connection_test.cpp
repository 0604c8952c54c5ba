// Connections as careless clients use them: requests followed at once by the end of the
// client's sending side (HTTP/1.0 scripts, `nc -N`), several requests in one write, and bodies
// announced beyond the limit. Every complete request gets its reply, in order.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace {

// Everything the server sends on one connection until it closes it, or until `timeoutMs`
// pass without a byte.
struct Received {
  std::string bytes;
  bool closed = false;
};

Received readUntilClosed(int fd, int timeoutMs = 10000) {
  Received received;
  char buffer[8192];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) return received;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The replies in `bytes`, each cut by its Content-Length.
std::vector<rawhttp::Reply> splitReplies(const std::string& bytes) {
  std::vector<rawhttp::Reply> replies;
  std::size_t at = 0;
  for (;;) {
    const std::size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    rawhttp::Reply reply;
    reply.head = bytes.substr(at, headEnd - at);
    if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.head.c_str() + 9);
    const std::size_t length = reply.head.find("Content-Length: ");
    const std::size_t size =
        length == std::string::npos ? 0 : std::strtoul(reply.head.c_str() + length + 16, nullptr, 10);
    reply.body = bytes.substr(headEnd + 4, size);
    replies.push_back(reply);
    at = headEnd + 4 + size;
  }
  return replies;
}

// Sends `requests` in one write, then ends the sending side when `halfClose` says so.
Received sendAndRead(int port, const std::string& requests, bool halfClose, int timeoutMs = 10000) {
  const int fd = rawhttp::connectTo(port);
  if (fd < 0) return {};
  Received received;
  if (rawhttp::sendAll(fd, requests)) {
    if (halfClose) ::shutdown(fd, SHUT_WR);
    received = readUntilClosed(fd, timeoutMs);
  }
  ::close(fd);
  return received;
}

std::string formPost(const std::string& body) {
  return "POST /config HTTP/1.1\r\nHost: camera\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ConnectionTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    seedStore();
    startServer();
  }

  std::string stored(const std::string& key) {
    return nlohmann::json::parse(get("/config").body).at(key).get<std::string>();
  }
};

TEST_F(ConnectionTest, RequestFollowedByTheEndOfTheClientsInputIsAnswered) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // empty: any
  };
  const std::vector<Case> cases = {
      {"form POST", formPost("temperature_unit=C"), 200, "Success"},
      {"query POST without body", "POST /config?temperature_unit=F HTTP/1.1\r\nHost: camera\r\n\r\n", 200,
       "Success"},
      {"HTTP/1.0 GET", "GET /default-config HTTP/1.0\r\n\r\n", 200, ""},
      {"GET with Connection: close", "GET /config HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n", 200,
       ""},
      {"keep-alive GET", "GET /config HTTP/1.1\r\nHost: camera\r\n\r\n", 200, ""},
      {"refused value", formPost("display_text_color=9"), 400,
       "Error: Display text color must be between 1 and 8, inclusive"},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: camera\r\n\r\n", 404, ""},
  };
  // Repeated, since whether the end arrives before the reply is written is a matter of timing.
  for (int round = 0; round < 5; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Received received = sendAndRead(port, c.request, true);
      const auto replies = splitReplies(received.bytes);
      ASSERT_EQ(replies.size(), 1u) << received.bytes;
      EXPECT_EQ(replies[0].status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(replies[0].body, c.body);
      }
      // Nothing more will come: the connection ends with the reply.
      EXPECT_TRUE(received.closed);
    }
  }
  EXPECT_EQ(stored("temperature_unit"), "F");
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string requests = "GET /default-config HTTP/1.1\r\nHost: camera\r\n\r\n" +
                               formPost("temperature_unit=C") +
                               "GET /config HTTP/1.1\r\nHost: camera\r\n\r\n" + formPost("stream_number=2") +
                               "GET /config HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
  for (bool halfClose : {true, false}) {
    SCOPED_TRACE(halfClose ? "input ended after the requests" : "input left open");
    get("/restore-defaults");
    const Received received = sendAndRead(port, requests, halfClose);
    const auto replies = splitReplies(received.bytes);
    ASSERT_EQ(replies.size(), 5u) << received.bytes;
    EXPECT_EQ(nlohmann::json::parse(replies[0].body).at("temperature_unit"), "F");
    EXPECT_EQ(replies[1].body, "Success");
    EXPECT_EQ(nlohmann::json::parse(replies[2].body).at("temperature_unit"), "C");
    EXPECT_EQ(replies[3].status, 400);
    EXPECT_EQ(replies[3].body, "Error: stream_number must be either 1, 3, or 6");
    EXPECT_EQ(nlohmann::json::parse(replies[4].body).at("stream_number"), "6");
    EXPECT_TRUE(received.closed);
  }
}

TEST_F(ConnectionTest, RequestAfterABodyLeftUnreadIsNotTakenFromThatBody) {
  // The body of a request whose route never reads it could hold anything, a request among
  // it; it is skipped by its length, and the request after it is the next one served.
  const std::string smuggled = "GET /restore-defaults HTTP/1.1\r\nHost: camera\r\n\r\n";
  const std::string request =
      "PUT /config HTTP/1.1\r\nHost: camera\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\n\r\n" + smuggled + "GET /fr-template HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(curl("-X POST " + url("/config?temperature_unit=C")).body, "Success");
  const Received received = sendAndRead(port, request, false);
  const auto replies = splitReplies(received.bytes);
  ASSERT_EQ(replies.size(), 2u) << received.bytes;
  EXPECT_EQ(replies[0].status, 404);
  EXPECT_EQ(replies[1].status, 400);
  EXPECT_NE(replies[1].head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(stored("temperature_unit"), "C");
}

TEST_F(ConnectionTest, BodyBeyondTheLimitIsRefusedOnceItsLengthIsKnown) {
  struct Case {
    const char* contentType;
    std::size_t length;
    const char* body;
    bool expectContinue;  // the client waits for leave to send the body: it gets none
  };
  for (const Case& c :
       {Case{"application/json", 65537, "Error: Request body larger than 65536 bytes", false},
        Case{"application/x-www-form-urlencoded", 8193, "Error: Request body larger than 8192 bytes", false},
        Case{"text/plain", 50u << 20, "Error: Request body larger than 65536 bytes", false},
        Case{"text/plain", 50u << 20, "Error: Request body larger than 65536 bytes", true}}) {
    SCOPED_TRACE(std::string(c.contentType) + (c.expectContinue ? ", Expect: 100-continue" : ""));
    // Only the head is sent, and the connection stays open: the library's reading of the
    // body would wait for its read timeout (5 s) before refusing it.
    const std::string head =
        "POST /config HTTP/1.1\r\nHost: camera\r\nContent-Type: " + std::string(c.contentType) +
        "\r\nContent-Length: " + std::to_string(c.length) + "\r\n" +
        (c.expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    const Received received = sendAndRead(port, head, false, 3000);
    const auto replies = splitReplies(received.bytes);
    ASSERT_EQ(replies.size(), 1u) << received.bytes;
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_TRUE(received.closed);
  }
}

}  // namespace
