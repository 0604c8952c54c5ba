// Thousands of random and malformed requests: the server answers or refuses each, stays up,
// and the store afterwards holds only values that passed their checks.
#include <cmath>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace {

using FuzzTest = ServerTest;

// One request's bytes; an incomplete one leaves the server waiting for more unless the
// client ends its input.
struct FuzzRequest {
  // The exact bytes written to the socket, sent unchanged whether or not they form a valid
  // request.
  std::string bytes;
  // When false the client half-closes after sending, so the server sees the end of input instead
  // of waiting. A true value also means a missing answer counts as a failure.
  bool complete;
};

// Builds requests from one mt19937 with a fixed seed, so each client's sequence repeats from run
// to run. Each call to next() picks one of three shapes and draws every later choice from the same
// generator.
class RequestMaker {
 public:
  explicit RequestMaker(unsigned seed) : rng(seed) {}

  FuzzRequest next() {
    // Out of six draws: 0 gives garbage (1 in 6), 1 gives an odd request line (1 in 6), and 2 to 5
    // give a well-framed settings POST (4 in 6).
    switch (pick(6)) {
      case 0:
        return {garbage(), false};
      case 1:
        return oddRequestLine();
      default:
        return {settingsPost(), true};
    }
  }

 private:
  // Uniform over 0 to n-1, so n must be at least 1. Every call here passes a constant or the size
  // of a non-empty vector.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  // Returns a reference into the vector. Callers pass only function-local statics, which outlive
  // the reference.
  template <typename T>
  const T& any(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  // Each byte is uniform over all 256 values, so NUL, CR and LF can appear anywhere.
  std::string randomBytes(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(pick(256)));
    return bytes;
  }

  // Percent-escaped random bytes, raw random bytes, broken escapes, or a plausible value.
  std::string value() {
    // Real setting values sit next to boundary numbers (65535 and 65536, 1e40), non-finite words,
    // signs, and broken or valid percent escapes.
    static const std::vector<std::string> plausible = {
        "C",   "F",     "1",           "3",         "6",         "0",        "-1",          "8",
        "9",   "true",  "false",       "robust",    "versatile", "balanced", "high_recall", "unfiltered",
        "20",  "65535", "65536",       "1e40",      "nan",       "inf",      "-0.5",        "2abc",
        "+",   "%",     "%G1",         "%e2%28%a1", "%C3%A9",    "%FF%FE",   "%00",         "%0A",
        "a+b", "%2B",   "99999999999", " ",         ""};
    // Out of five draws: 0 gives escaped random bytes, 1 gives a run of 'x', and 2 to 4 give a
    // plausible value.
    switch (pick(5)) {
      case 0: {
        std::string escaped;
        // Up to 11 random bytes, each written as %HH. For example, byte 0xC3 becomes "%C3", so the
        // decoded value can be any bytes, including invalid UTF-8.
        for (char c : randomBytes(pick(12))) {
          static const char* hex = "0123456789ABCDEF";
          escaped += '%';
          // The cast to unsigned char keeps the shift from sign-extending a negative char. The low
          // nibble is masked directly, since & 15 drops the sign bits.
          escaped += hex[(static_cast<unsigned char>(c) >> 4) & 15];
          escaped += hex[c & 15];
        }
        return escaped;
      }
      case 1:
        // One time in 20 this is a run of 20000 to 69999 bytes; otherwise it is 0 to 39 bytes.
        return std::string(pick(20) == 0 ? 20000 + pick(50000) : pick(40), 'x');
      default:
        return any(plausible);
    }
  }

  std::string name() {
    // Real setting keys mixed with names that only decode to one: a stray escaped byte, an empty
    // name, an escaped underscore and a trailing escaped NUL.
    static const std::vector<std::string> names = {"temperature_unit",
                                                   "websocket_port",
                                                   "offset_temperature",
                                                   "frame_count",
                                                   "stream_number",
                                                   "face_detection_mode",
                                                   "face_detection_filter",
                                                   "smallest_face_height",
                                                   "display_text",
                                                   "display_text_color",
                                                   "draw_temperature",
                                                   "draw_mask",
                                                   "liveness_check",
                                                   "corridor",
                                                   "zoom",
                                                   "%FFname",
                                                   "",
                                                   "display%5Ftext",
                                                   "frame_count%00"};
    return any(names);
  }

  std::string settingsPost() {
    std::string query, form;
    // From 0 to 3 name=value pairs each in the query and in the body. With zero pairs the string
    // stays empty.
    for (std::size_t i = 0, n = pick(4); i < n; ++i) query += (i ? "&" : "") + name() + "=" + value();
    for (std::size_t i = 0, n = pick(4); i < n; ++i) form += (i ? "&" : "") + name() + "=" + value();
    // Two times in three the body is labelled as a form; otherwise it is labelled JSON, though it
    // still carries form text.
    const bool asForm = pick(3) != 0;
    // The '?' is added only when there are query pairs, so a bare "/config" target is also sent.
    std::string request = "POST /config" + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1\r\nConnection: close\r\n";
    request += std::string("Content-Type: ") +
               (asForm ? "application/x-www-form-urlencoded" : "application/json") + "\r\n";
    // Content-Length equals the body size exactly, so the request is complete. Connection: close
    // lets the server end the exchange after replying.
    request += "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    return request;
  }

  // Request lines with unusual methods, targets and versions, combined with broken framing.
  FuzzRequest oddRequestLine() {
    static const std::vector<std::string> methods = {
        "GET",   "HEAD",    "POST", "PUT", "DELETE", "PATCH", "OPTIONS",
        "TRACE", "CONNECT", "BREW", "get", "G\x01T", "",      std::string(300, 'M')};
    // Never the routes that stop the service or reboot: those are tested on their own.
    static const std::vector<std::string> paths = {"/config",
                                                   "/default-config",
                                                   "/fr-template",
                                                   "/fr-template-lite",
                                                   "/restore-defaults",
                                                   "/unknown",
                                                   "/%ZZ",
                                                   "/%",
                                                   "/..%2F..%2Fetc%2Fpasswd",
                                                   "/config%00",
                                                   "*",
                                                   "",
                                                   "/caf\xC3\xA9",
                                                   "/\xFF\xFE",
                                                   "http://x/config"};
    static const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.0", "HTTP/2",
                                                      "HTTP/9.9", "",         "FOO"};
    const std::string& method = any(methods);
    std::string path = any(paths);
    // For GET and HEAD, half the draws of /restore-defaults become /default-config instead.
    if (method == "HEAD" || method == "GET") {
      if (path == "/restore-defaults" && pick(2)) path = "/default-config";
    }
    // One time in three a query is appended whose second value has no name.
    if (pick(3) == 0) path += "?" + name() + "=" + value() + "&" + value();
    // One time in 40 the target gets a 20000-byte query, which may earn 414.
    if (pick(40) == 0) path += "?long=" + std::string(20000, 'q');
    std::string request = method + " " + path + " " + any(versions) + "\r\n";
    // Half the requests omit Host, which HTTP/1.1 requires.
    if (pick(2)) request += "Host: 127.0.0.1\r\n";
    // One time in five a header line with no colon is added.
    if (pick(5) == 0) request += "Broken header line\r\n";
    request += "Connection: close\r\n";
    // Out of eight draws, 0 to 2 are framings the server cannot finish: a negative length, a
    // chunked body with a bad size line, or 5 of 10 announced bytes. These are marked incomplete.
    // The rest announce an empty body.
    switch (pick(8)) {
      case 0:
        return {request + "Content-Length: -5\r\n\r\n", false};
      case 1:
        return {request + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false};
      case 2:
        return {request + "Content-Length: 10\r\n\r\nshort", false};
      default:
        return {request + "Content-Length: 0\r\n\r\n", true};
    }
  }

  // From 1 to 400 random bytes. Half the time a blank line follows, so a head parser sees an end.
  std::string garbage() { return randomBytes(1 + pick(400)) + (pick(2) ? "\r\n\r\n" : ""); }

  // The single source for every choice made by the methods above.
  std::mt19937 rng;
};

// Seeds the store, starts the server, and runs 4 clients of 1250 requests each (5000 in all). It
// then checks the replies, and finally reads the store directly after the server is released.
TEST_F(FuzzTest, ServerAnswersOrRefusesEveryRequestAndTheStoreStaysUsable) {
  seedStore();
  startServer();
  // Four clients at once, as the worker pool would see them.
  constexpr int kClients = 4;
  constexpr int kRequestsEach = 1250;
  // Any reply status outside this set fails the expectation below.
  const std::set<int> expected = {200, 400, 404, 405, 411, 413, 414, 431, 500, 505};
  // Guards the counters, the status multiset and the gtest calls that the client threads make.
  std::mutex tally;
  int answered = 0, completeSent = 0, completeAnswered = 0, timedOut = 0;
  std::multiset<int> statuses;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // The seed differs by client index, giving four distinct but repeatable request streams.
      RequestMaker maker(20261216 + c);
      for (int i = 0; i < kRequestsEach; ++i) {
        const FuzzRequest request = maker.next();
        // Each exchange waits at most 5 s for data. Incomplete requests are sent with the write
        // side shut.
        const rawhttp::Reply reply = rawhttp::exchange(port, request.bytes, 5000, !request.complete);
        std::lock_guard<std::mutex> lock(tally);
        completeSent += request.complete;
        timedOut += reply.timedOut;
        // Status 0 means no HTTP/1.1 status line came back. This is tolerated for incomplete
        // requests and is a failure for complete ones.
        if (reply.status != 0) {
          ++answered;
          completeAnswered += request.complete;
          statuses.insert(reply.status);
          EXPECT_TRUE(expected.count(reply.status)) << reply.head;
        } else if (request.complete) {
          // The bytes are dumped as a JSON string with ASCII escaping and replacement of invalid
          // UTF-8, so random bytes print without throwing.
          ADD_FAILURE()
              << "no answer to a complete request: "
              << nlohmann::json(request.bytes).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  std::cout << "answered " << answered << " of " << kClients * kRequestsEach << " (" << completeAnswered
            << " of " << completeSent << " complete ones), timed out " << timedOut << ": ";
  for (int status : expected) std::cout << status << " x" << statuses.count(status) << "  ";
  std::cout << "\n";
  // A timeout means a 5 s poll saw no data at all, neither a reply nor a close.
  EXPECT_EQ(timedOut, 0) << "the server held a connection without answering or closing";
  // At least one request must have been served with 200.
  EXPECT_GT(statuses.count(200), 0u);

  const CurlReply config = get("/config");
  ASSERT_EQ(config.status, 200);
  const auto stored = nlohmann::json::parse(config.body);
  // Releases the server so that the store is next read through a separate DbManager.
  server.reset();

  // The next start must succeed on whatever was written.
  auto quiet = std::make_shared<spdlog::logger>("after", std::make_shared<spdlog::sinks::null_sink_mt>());
  DbManager db(quiet);
  DbManager::Config parsed;
  // Whatever the fuzzing wrote must still parse into a configuration.
  ASSERT_NO_THROW(db.getConfig(parsed)) << config.body;
  // These are the only stream numbers accepted, per the error text "must be either 1, 3, or 6".
  EXPECT_TRUE(parsed.streamNumber == 1 || parsed.streamNumber == 3 || parsed.streamNumber == 6);
  EXPECT_GE(parsed.websocketPort, 1);
  EXPECT_LE(parsed.websocketPort, 65535);
  EXPECT_GE(parsed.frameCount, 1);
  EXPECT_TRUE(std::isfinite(parsed.offsetTemperature));
  // corridor is refused as an argument, so no request can change it.
  EXPECT_EQ(stored.at("corridor"), "false");
  std::string json;
  ASSERT_TRUE(db.getConfigJson(json));
  // Stored texts are valid UTF-8: a strict dump would throw otherwise.
  EXPECT_NO_THROW(nlohmann::json::parse(json).dump());
  EXPECT_EQ(nlohmann::json::parse(json)["display_text"], stored.at("display_text"));
  // The same check, applied to the parsed text rather than the stored JSON.
  EXPECT_NO_THROW(nlohmann::json(parsed.displayText).dump());
}

}  // namespace
