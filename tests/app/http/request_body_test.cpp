// Request bodies: a POST that announces none has a body of length zero and is served; one
// larger than the settings could need, or one of no announced length, is refused without
// being held in memory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resident_memory.h"
#include "server_fixture.h"

namespace {

class RequestBodyTest : public ServerTest {
 protected:
  std::string stored(const std::string& key) {
    return nlohmann::json::parse(get("/config").body).at(key).get<std::string>();
  }
};

// Sends `bytes` bytes of form text after `head`, from one small buffer, so that the client
// adds nothing to the peak; true when every byte went out.
bool sendBody(int fd, const std::string& head, std::size_t bytes, bool chunked) {
  if (!rawhttp::sendAll(fd, head)) return false;
  // No allocation per piece: under AddressSanitizer freed blocks stay in its quarantine, and
  // 800 copies of a piece would read as the server's growth.
  const std::string block(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < bytes) {
    const std::size_t size = std::min(block.size(), bytes - sent);
    if (chunked) {
      char length[32];
      const int lengthBytes = std::snprintf(length, sizeof length, "%zx\r\n", size);
      if (!rawhttp::sendAll(fd, length, static_cast<std::size_t>(lengthBytes))) return false;
    }
    if (!rawhttp::sendAll(fd, block.data(), size)) return false;
    if (chunked && !rawhttp::sendAll(fd, "\r\n", 2)) return false;
    sent += size;
  }
  return !chunked || rawhttp::sendAll(fd, "0\r\n\r\n", 5);
}

TEST_F(RequestBodyTest, PostWithoutAnnouncedBodyIsServed) {
  seedStore();
  startServer();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/config?temperature_unit=C", 200, "Success"},
      {"/config", 400, "Error: Must provide at least on config parameter"},
      {"/config?stream_number=2", 400, "Error: stream_number must be either 1, 3, or 6"},
      {"/config?corridor=true", 400, "Error: Unexpected body argument corridor"},
      {"/nowhere?temperature_unit=F", 404, ""},
  };
  for (const Case& c : cases) {
    // No Content-Length, no Transfer-Encoding, and the connection kept open: the reply must
    // come without waiting for a body.
    const int fd = rawhttp::connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawhttp::sendAll(fd, "POST " + c.target + " HTTP/1.1\r\nHost: camera\r\n\r\n"));
    const rawhttp::Reply reply = rawhttp::readReply(fd, 3000);
    EXPECT_FALSE(reply.timedOut) << c.target;
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // The connection stays usable for the next request.
    ASSERT_TRUE(rawhttp::sendAll(fd, "GET /default-config HTTP/1.1\r\nHost: camera\r\n\r\n"));
    EXPECT_EQ(rawhttp::readReply(fd, 3000).status, 200) << c.target;
    ::close(fd);
  }
  EXPECT_EQ(stored("temperature_unit"), "C");
  EXPECT_EQ(stored("stream_number"), "6");
  EXPECT_NE(serverLog().find("POST /config request received from 127.0.0.1, with params"), std::string::npos);
}

// No route takes a body but POST's. A body without a length is refused before it is read, for
// every method; one with a length is read within the bound and the method gets the reply to a
// path without a route, on a connection that then serves the next request.
TEST_F(RequestBodyTest, MethodsWithoutRouteAreAnsweredAndTheirBodiesNeverRunAsRequests) {
  seedStore();
  startServer();
  const std::string hidden = "GET /restore-defaults HTTP/1.1\r\nHost: camera\r\n\r\n";
  for (const char* method : {"PUT", "PATCH", "PRI", "DELETE"}) {
    struct Case {
      std::string framing;
      std::string body;
      int status;
    };
    for (const Case& c : {Case{"Transfer-Encoding: chunked\r\n", "", 411}, Case{"", "", 404},
                          Case{"Content-Length: " + std::to_string(hidden.size()) + "\r\n", hidden, 404}}) {
      SCOPED_TRACE(std::string(method) + " " + c.framing);
      const int fd = rawhttp::connectTo(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(rawhttp::sendAll(
          fd, std::string(method) + " /config HTTP/1.1\r\nHost: camera\r\n" + c.framing + "\r\n" + c.body));
      const rawhttp::Reply reply = rawhttp::readReply(fd, 3000);
      EXPECT_FALSE(reply.timedOut);
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 411) {
        EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
      } else {
        // The body was not taken for a request: the next one on the connection is the first.
        ASSERT_TRUE(rawhttp::sendAll(fd, "GET /fr-template HTTP/1.1\r\nHost: camera\r\n\r\n"));
        EXPECT_EQ(rawhttp::readReply(fd, 3000).status, 400);
      }
      ::close(fd);
    }
  }
}

TEST_F(RequestBodyTest, BodyBeyondTheLimitIsRefusedWith413) {
  seedStore();
  startServer();
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    bool form;  // a form body carries a display_text of the remaining bytes; else JSON text
    std::size_t bytes;
    bool chunked;
    int status;
  };
  // The library bounds form bodies at 8 KiB of its own; other bodies reach the 64 KiB bound.
  // A chunked body has no length to judge before it is read, so it is refused whole.
  const std::vector<Case> cases = {
      {true, 4000, false, 200},        {true, 10000, false, 413}, {false, kLimit, false, 400},
      {false, kLimit + 1, false, 413}, {true, 1000, true, 411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.form ? " form" : " json") + (c.chunked ? " chunked" : ""));
    const std::string prefix = "display_text=";
    const std::string text(c.bytes - prefix.size(), 'k');
    const std::string body = c.form ? prefix + text : std::string(c.bytes, 'j');
    std::string request = "POST /config HTTP/1.1\r\nHost: camera\r\nContent-Type: ";
    request += c.form ? "application/x-www-form-urlencoded\r\n" : "application/json\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      char length[32];
      std::snprintf(length, sizeof length, "%zx\r\n", body.size());
      request += length + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const rawhttp::Reply reply = rawhttp::exchange(port, request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 411) {
      EXPECT_EQ(reply.body, "Error: Request body must have a Content-Length");
    } else if (c.status == 413) {
      EXPECT_EQ(reply.body, c.form ? "Error: Request body larger than 8192 bytes"
                                   : "Error: Request body larger than 65536 bytes");
    } else if (c.status == 400) {
      EXPECT_EQ(reply.body, "Error: Must provide at least on config parameter");
    } else {
      EXPECT_EQ(reply.body, "Success");
      EXPECT_TRUE(stored("display_text") == text) << "the accepted text was not stored";
    }
  }
}

// An end-to-end figure rather than a timing: what one large body raises the server's peak
// resident memory by, sent with and without a length.
TEST_F(RequestBodyTest, LargeBodyDoesNotRaiseResidentMemory) {
  seedStore();
  startServer();
  constexpr std::size_t kBodyBytes = 50 * 1024 * 1024;
  constexpr long kLargestGrowthKb = 16 * 1024;
  for (const bool chunked : {false, true}) {
    restartPeakCount();
    const long before = residentKb("VmRSS");
    const int fd = rawhttp::connectTo(port);
    ASSERT_GE(fd, 0);
    std::string head = "POST /config HTTP/1.1\r\nHost: camera\r\nContent-Type: application/json\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                    : "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
    // The server may answer and close before all of it is sent; that is a refusal too.
    sendBody(fd, head, kBodyBytes, chunked);
    const rawhttp::Reply reply = rawhttp::readReply(fd, 20000);
    ::close(fd);
    EXPECT_EQ(reply.status, chunked ? 411 : 413);
    const long growth = residentKb("VmHWM") - before;
    RecordProperty(chunked ? "peak_growth_kb_chunked" : "peak_growth_kb_with_length", std::to_string(growth));
    std::printf("peak resident growth for a %zu MB %s body: %ld kB\n", kBodyBytes >> 20,
                chunked ? "chunked" : "announced", growth);
    EXPECT_LT(growth, kLargestGrowthKb) << (chunked ? "chunked" : "with length");
  }
}

}  // namespace
