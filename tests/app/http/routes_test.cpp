// Every route of the configuration server through curl over loopback.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_slowdown.h"
#include "server_fixture.h"

namespace {

using RoutesTest = ServerTest;

// The exact body /fr-template-lite sends when no fresh face chip is held: a four-space-indented
// object with no trailing newline, compared byte for byte.
const char* const kNoFace = "{\n    \"error\": \"No face in last 5 frames\"\n}";

// nlohmann::json keeps object members in a sorted map, so the names come back in alphabetical
// order whatever order the server wrote them in; the comparisons below check which members exist,
// not their layout.
std::vector<std::string> memberNames(const std::string& json) {
  std::vector<std::string> names;
  const auto object = nlohmann::json::parse(json);
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST_F(RoutesTest, ReadOnlyRoutesAnswerWithTheirStatusAndType) {
  seedStore();
  startServer();

  // An empty contentType or body means that field is not checked for the case.
  struct Case {
    std::string request;
    int status;
    std::string contentType;
    std::string body;  // empty: not compared
  };
  // Paths are matched exactly and by method: a trailing slash, upper case, DELETE on /config or a
  // POST to /stop all get 404, while a query string does not change the /fr-template answer.
  const std::vector<Case> cases = {
      {url("/fr-template"), 400, "text/plain", "Error: Endpoint not currently supported by device"},
      {url("/fr-template?x=1"), 400, "text/plain", "Error: Endpoint not currently supported by device"},
      {url("/fr-template-lite"), 200, "application/json", kNoFace},
      {url("/default-config"), 200, "application/json", ""},
      {url("/config"), 200, "application/json", ""},
      {"-X DELETE " + url("/config"), 404, "", ""},
      {url("/nothing-here"), 404, "", ""},
      {url("/config/"), 404, "", ""},
      {url("/CONFIG"), 404, "", ""},
      {"--data x=1 " + url("/stop"), 404, "", ""},
  };
  for (const Case& c : cases) {
    const CurlReply reply = curl(c.request);
    // curl -s still exits 0 on a 404, so a nonzero code means the transfer itself failed and the
    // other fields would be meaningless.
    ASSERT_EQ(reply.exitCode, 0) << c.request;
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (!c.contentType.empty()) {
      EXPECT_EQ(reply.contentType, c.contentType) << c.request;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.request;
    }
  }

  // Listed alphabetically to match the order memberNames returns.
  const std::vector<std::string> full = {
      "corridor",         "display_text",          "display_text_color",   "draw_mask",
      "draw_temperature", "face_detection_filter", "face_detection_mode",  "frame_count",
      "liveness_check",   "offset_temperature",    "smallest_face_height", "stream_number",
      "temperature_unit", "websocket_port"};
  EXPECT_EQ(memberNames(get("/config").body), full);
  // Drops the first name, "corridor", so /default-config must hold every other setting but not
  // that one.
  std::vector<std::string> defaults(full.begin() + 1, full.end());
  EXPECT_EQ(memberNames(get("/default-config").body), defaults);
  // The body is read unchanged from curl's output file, so a closing brace as its last byte shows
  // that nothing follows the object.
  EXPECT_EQ(get("/config").body.back(), '}') << "no newline after the object";
}

TEST_F(RoutesTest, HeadRunsTheGetRouteWithoutABody) {
  seedStore();
  startServer();
  // With -I, curl writes the response headers into the -o file, so the check below looks for the
  // JSON's opening brace rather than for an empty body.
  const CurlReply head = curl("-I " + url("/config"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "application/json");
  EXPECT_EQ(head.body.find("{"), std::string::npos) << "HEAD carried a body";

  // HEAD has GET's effect: this restores the defaults.
  server.reset();
  // The first server is reset before reseeding because a second handle on the open store fails the
  // constructor. The seed sets frame_count to 7, and after the HEAD request it must read back as
  // the default 20.
  seedStore([](DbManager& db) { db.updateValue("frame_count", "7"); });
  startServer();
  EXPECT_EQ(curl("-I " + url("/restore-defaults")).status, 200);
  EXPECT_NE(get("/config").body.find("\"frame_count\": \"20\""), std::string::npos);
}

TEST_F(RoutesTest, RestoreDefaultsLeavesCorridorAlone) {
  // Color 7 and unit C are non-defaults that restore must put back to 3 and F, while the corridor
  // value of true must survive.
  seedStore([](DbManager& db) {
    db.updateValue("corridor", "true");
    db.updateValue("display_text_color", "7");
    db.updateValue("temperature_unit", "C");
  });
  startServer();
  const CurlReply reply = get("/restore-defaults");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Success");
  EXPECT_EQ(reply.contentType, "text/plain");
  const auto config = nlohmann::json::parse(get("/config").body);
  EXPECT_EQ(config["corridor"], "true");
  EXPECT_EQ(config["display_text_color"], "3");
  EXPECT_EQ(config["temperature_unit"], "F");
}

TEST_F(RoutesTest, IncompleteStoreIsReportedAsUnreadable) {
  // No defaults written: every read fails.
  startServer();
  const CurlReply reply = get("/config");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error: Unable to read config file");
  EXPECT_EQ(reply.contentType, "text/plain");
}

TEST_F(RoutesTest, AccessLogNamesMethodPathClientAndParameters) {
  seedStore();
  startServer();
  get("/config");
  get("/fr-template?b=2&a=1&a=3&%C3%A9t%C3%A9=%FF");
  get("/caf%C3%A9?q=");
  get("/end%0A%5B2026%5D%20forged%0D%7F");
  // Resetting stops the server before the log is read, which also writes the "Stopping server"
  // line checked at the end.
  server.reset();

  const std::string log = serverLog();
  EXPECT_NE(log.find("] Starting server\n"), std::string::npos) << log;
  // A request without a query logs no ", with params" suffix.
  EXPECT_NE(log.find("GET /config request received from 127.0.0.1\n"), std::string::npos) << log;
  // Sorted names, the last of a repeated one, invalid UTF-8 replaced, a multi-line object.
  EXPECT_NE(log.find("GET /fr-template request received from 127.0.0.1, with params: {\n"
                     "    \"a\": \"3\",\n"
                     "    \"b\": \"2\",\n"
                     "    \"\xC3\xA9t\xC3\xA9\": \"\xEF\xBF\xBD\"\n"
                     "}\n"),
            std::string::npos)
      << log;
  // The percent-encoded é in the path is logged decoded as UTF-8, and an empty value logs as "".
  EXPECT_NE(log.find("GET /caf\xC3\xA9 request received from 127.0.0.1, with params: {\n"
                     "    \"q\": \"\"\n}\n"),
            std::string::npos)
      << log;
  // A decoded line break in the path must not start a log line of the client's making.
  EXPECT_NE(log.find("GET /end%0A[2026] forged%0D%7F request received from 127.0.0.1\n"), std::string::npos)
      << log;
  // In the logged path, %5B, %5D and %20 are decoded, but the line break stays encoded, so no log
  // line may begin with the forged text.
  EXPECT_EQ(log.find("\n[2026] forged"), std::string::npos) << log;
  // The log line format carries the logger name and the level in brackets.
  EXPECT_NE(log.find("] [pellucor_config_server] [info] "), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping server"), std::string::npos);
}

TEST_F(RoutesTest, StopEndsTheListenerAndLeavesTheRestToTheDestructor) {
  seedStore();
  startServer();
  const CurlReply stop = get("/stop");
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd = 0;
  // The loop ends as soon as a connect fails or after 5 s; fd then shows which of the two
  // happened.
  while ((fd = rawhttp::connectTo(port)) >= 0 && std::chrono::steady_clock::now() < end) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(fd, 0) << "still accepting after /stop";
  // curl exit code 7 means it could not connect.
  EXPECT_EQ(get("/config").exitCode, 7) << "curl should find nothing listening";
  // A second stop finds nothing to stop.
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  // After /stop has ended the listener, the destructor must not wait on it again.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // Once for /stop, once for the destructor.
  const std::string log = serverLog();
  int stops = 0;
  // The search restarts one past the previous match, so each occurrence is counted once.
  for (auto at = log.find("Stopping server"); at != std::string::npos;
       at = log.find("Stopping server", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 2) << log;
}

TEST_F(RoutesTest, TakenPortLeavesTheServerSilentAndDestructible) {
  seedStore();
  // The zero-initialised port makes the kernel choose a free one; listen keeps it occupied, and
  // getsockname reads back which port was chosen.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  setenv("PELLUCOR_HTTP_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);

  server = std::make_unique<HttpServer>(dataStore);
  // Gives the server time to try and fail to bind before it is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  ::close(holder);
  const std::string log = serverLog();
  EXPECT_NE(log.find("Starting server"), std::string::npos);
  // A failed bind must not show up as an error in the log.
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// Two servers of this kind must not share the port: the kernel would hand each of them a
// share of the connections, and a client could not tell which store it changed.
TEST_F(RoutesTest, SecondServerOnTheSamePortGetsNoListener) {
  seedStore();
  startServer();
  // The second one has a store of its own, told apart by its frame count.
  setenv("PELLUCOR_CONFIG_DIR", (root / "config_second").c_str(), 1);
  seedStore([](DbManager& db) { db.updateValue("frame_count", "7"); });
  // The port variable still holds the first server's port, so this second server tries the same
  // one.
  auto second = std::make_unique<HttpServer>(dataStore);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  int fromFirst = 0, fromSecond = 0;
  // Each request uses a fresh connection closed after the reply, so with a shared port some
  // requests would reach the second server.
  for (int i = 0; i < 24; ++i) {
    const rawhttp::Reply reply =
        rawhttp::exchange(port, "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000);
    ASSERT_EQ(reply.status, 200) << i;
    const std::string frames = nlohmann::json::parse(reply.body).at("frame_count");
    // The bool comparisons add 0 or 1.
    fromFirst += frames == "20";
    fromSecond += frames == "7";
  }
  EXPECT_EQ(fromFirst, 24);
  EXPECT_EQ(fromSecond, 0) << "the second server shares the port";
  second.reset();
  EXPECT_EQ(get("/default-config").status, 200) << "the first server runs on";

  // A restart takes the port straight back, over the connections the first one closed.
  server.reset();
  // PELLUCOR_CONFIG_DIR still points to config_second, so the restarted server reads the store
  // where frame_count is 7.
  server = std::make_unique<HttpServer>(dataStore);
  ASSERT_TRUE(waitUntilAccepting()) << "the port was not free again";
  EXPECT_EQ(nlohmann::json::parse(get("/config").body).at("frame_count"), "7");
}

TEST_F(RoutesTest, DestructionRightAfterConstructionDoesNotHang) {
  seedStore();
  for (int round = 0; round < 20; ++round) {
    // A new free port each round keeps one round's lingering socket from affecting the next.
    setenv("PELLUCOR_HTTP_PORT", std::to_string(rawhttp::freePort()).c_str(), 1);
    auto early = std::make_unique<HttpServer>(dataStore);
    // Only the destruction is timed: the construction loads the server's networks.
    const auto before = std::chrono::steady_clock::now();
    early.reset();
    // slowed widens the limit under emulation.
    EXPECT_LT(std::chrono::steady_clock::now() - before, slowed(std::chrono::seconds(3))) << round;
  }
}

TEST_F(RoutesTest, SecondHandleOnTheStoreFailsTheConstructor) {
  seedStore();
  startServer();
  try {
    // The first server already holds the store, so this constructor must throw; any exception
    // other than runtime_error fails the test as uncaught.
    HttpServer second(dataStore);
    ADD_FAILURE() << "a second server opened the same store";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open or create database");
  }
  EXPECT_EQ(get("/default-config").status, 200) << "the first server runs on";
}

}  // namespace
