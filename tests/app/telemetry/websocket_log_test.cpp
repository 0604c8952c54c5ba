/*
 * Tests how the pellucor_config error and access log objects, and a running TelemetryServer, write
 * into a rotating log file. SetUp gives each test its own directory and the file path; each test
 * writes through the log objects or drives a server, then reads the file back with readFile. A
 * line must carry kPrefix, a bracketed level and the message text unchanged. Lines outside the
 * enabled channels must be dropped. The file must also keep within its size cap across rotations.
 */
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pellucorConfig.h"
#include "rawWebSocketClient.h"
#include "telemetryServer.h"
#include "telemetryTestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace wlog = websocketpp::log;

// Every expected line is searched for as this prefix plus a level tag plus the text, so a change
// to the logger name or line pattern breaks every find check below.
const char kPrefix[] = "[pellucor_websocket_ASIO] ";

class WebSocketLogTest : public ::testing::Test {
 protected:
  // logDir is a member, so it exists before SetUp runs, and each test reads a file inside its own
  // TestDir.
  void SetUp() override { logFile = useLogDir(logDir) + "pellucor_websocket_ASIO.log"; }
  TestDir logDir{"pellucor_telemetry"};
  std::string logFile;
};

// The level tags are checked per level: info gives [info], warn gives [warning], rerror gives
// [error] and fatal gives [critical]. A fatal handle_write_frame reset is expected at [warning]
// instead. The texts hold {}, {0} and {:d}, which must appear literally, so a message is never
// used as a format string.
TEST_F(WebSocketLogTest, ErrorObjectWritesByChannelWithBracesUnchanged) {
  pellucor_config::elog_type errors(pellucor_config::elog_level, wlog::channel_type_hint::error);
  errors.set_channels(pellucor_config::elog_level);
  errors.write(wlog::elevel::info, "info {} line");
  errors.write(wlog::elevel::warn, std::string("warn {0} line"));
  errors.write(wlog::elevel::rerror, "rerror {:d} line");
  errors.write(wlog::elevel::fatal, "fatal {} line");
  // A frame write that failed: a client that went away with packets queued.
  errors.write(wlog::elevel::fatal, "handle_write_frame error: Connection reset by peer");
  errors.write(wlog::elevel::library, "library line");
  errors.write(wlog::elevel::devel, "devel line");

  // The file is read while the log objects are still alive, so each write must be in the file by
  // the time write returns.
  const std::string text = readFile(logFile);
  for (const char* expected :
       {"[info] info {} line\n", "[warning] warn {0} line\n", "[error] rerror {:d} line\n",
        "[critical] fatal {} line\n", "[warning] handle_write_frame error: Connection reset by peer\n"}) {
    EXPECT_NE(text.find(std::string(kPrefix) + expected), std::string::npos) << expected << "\n" << text;
  }
  // library and devel are expected to be dropped even though set_channels was given elog_level.
  EXPECT_EQ(text.find("library line"), std::string::npos);
  EXPECT_EQ(text.find("devel line"), std::string::npos);
}

// Every access channel is expected under the single [info] tag. The devel channel is switched on
// at run time but must still be dropped, because it is outside alog_level.
TEST_F(WebSocketLogTest, AccessObjectWritesEveryEnabledChannelAtInfo) {
  pellucor_config::alog_type access(pellucor_config::alog_level, wlog::channel_type_hint::access);
  access.set_channels(wlog::alevel::connect | wlog::alevel::fail | wlog::alevel::devel);
  access.write(wlog::alevel::connect, "connect {}");
  access.write(wlog::alevel::fail, "fail line");
  access.write(wlog::alevel::devel, "devel line");       // outside the static channels
  access.write(wlog::alevel::disconnect, "disconnect");  // not switched on

  const std::string text = readFile(logFile);
  EXPECT_NE(text.find(std::string(kPrefix) + "[info] connect {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kPrefix) + "[info] fail line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("devel line"), std::string::npos);
  EXPECT_EQ(text.find("disconnect"), std::string::npos);
}

TEST_F(WebSocketLogTest, ServerWritesItsStartLineAndConnectionsToTheFile) {
  // The transport keeps the stock policy and prints to the console; capture it to check that
  // the library's devel lines reach neither place.
  std::ostringstream console;
  // rdbuf swaps return the previous buffers, which are put back only after the inner block, so
  // output from server and client shutdown is captured too.
  auto* savedOut = std::cout.rdbuf(console.rdbuf());
  std::ostringstream consoleErrors;
  auto* savedErr = std::cerr.rdbuf(consoleErrors.rdbuf());
  CapturingLogger log;
  unsigned short port = 0;
  {
    // startOnFreePort fills in port, which the start line below must contain.
    auto server = startOnFreePort(log.logger, port);
    RawWebSocketClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    // The waits poll the CapturingLogger sink for up to 5 seconds. Connect and close are only seen
    // through that application logger, not through the file.
    ASSERT_TRUE(waitUntil([&] { return log.sink->count("New websocket connection: ") == 1; }, 5s));
    server->sendData("hello");
    client.closeSocket();
    EXPECT_TRUE(waitUntil([&] { return log.sink->count("Websocket connection closed: ") == 1; }, 5s));
  }
  // Restored after the block closes, so the server and client destructors have already run with
  // the console captured.
  std::cout.rdbuf(savedOut);
  std::cerr.rdbuf(savedErr);

  // The start line must reach both places: exactly once on the application logger with an "info: "
  // prefix, and once in the file under [info].
  const std::string startLine = "Starting websocket server on port " + std::to_string(port);
  EXPECT_EQ(log.sink->count("info: " + startLine), 1);
  const std::string text = readFile(logFile);
  EXPECT_NE(text.find(std::string(kPrefix) + "[info] " + startLine + "\n"), std::string::npos) << text;
  // The IPv4 client appears as a bracketed IPv4-mapped IPv6 address, as the server reports it.
  EXPECT_NE(text.find(std::string(kPrefix) + "[info] WebSocket Connection [::ffff:127.0.0.1]:"),
            std::string::npos)
      << text;
  // Frame-level channels are off on the access log.
  EXPECT_EQ(text.find("hello"), std::string::npos) << text;
  for (const std::string& out : {text, console.str(), consoleErrors.str()}) {
    EXPECT_EQ(out.find("endpoint constructor"), std::string::npos) << out;
  }
}

// Both rounds share one CapturingLogger and one file, so the final checks cover a stop with no
// client and a stop with a client connected.
TEST_F(WebSocketLogTest, ACleanStopLogsNoErrorLine) {
  CapturingLogger log;
  for (bool withClient : {false, true}) {
    SCOPED_TRACE(withClient ? "a client open at the stop" : "no client");
    unsigned short port = 0;
    auto server = startOnFreePort(log.logger, port);
    RawWebSocketClient client;
    if (withClient) {
      ASSERT_TRUE(client.connect("127.0.0.1", port));
      // The count is 1 in the second round because the first round opens no connection.
      ASSERT_TRUE(waitUntil([&] { return log.sink->count("New websocket connection: ") == 1; }, 5s));
    }
    // The server is destroyed while the client object, and any connection it holds, still exists,
    // so the stop happens with the socket open.
    server.reset();
  }
  const std::string text = readFile(logFile);
  EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
  EXPECT_EQ(text.find("handle_accept"), std::string::npos) << text;
  EXPECT_NE(text.find("Stopping acceptance of new connections"), std::string::npos) << text;
  EXPECT_EQ(log.sink->count("error: "), 0);
}

TEST_F(WebSocketLogTest, UnopenableLogFileFailsTheServerWithoutAThread) {
  // A directory path that runs through a regular file cannot be created.
  const std::string blocker = logFile + ".file";
  { std::ofstream(blocker) << "x"; }
  // The third argument 1 makes setenv overwrite any PELLUCOR_LOG_DIR already set.
  setenv("PELLUCOR_LOG_DIR", (blocker + "/logs").c_str(), 1);
  CapturingLogger log;
  const int threadsBefore = threadCount();
  // The constructor must throw spdlog::spdlog_ex, and the thread count must not change, so no
  // worker thread is started before the file fails to open.
  EXPECT_THROW(TelemetryServer(log.logger, freePort()), spdlog::spdlog_ex);
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(WebSocketLogTest, AccessAndErrorLinesTogetherKeepEveryFileWithinTheCap) {
  // 11500 lines of 1000 bytes come to at least 11500000 bytes before prefixes, which is more than
  // twice this cap of 10485760 bytes. The file therefore fills and rotates at least twice.
  constexpr std::uintmax_t kCap = 5242880;
  pellucor_config::alog_type access(pellucor_config::alog_level, wlog::channel_type_hint::access);
  pellucor_config::elog_type errors(pellucor_config::elog_level, wlog::channel_type_hint::error);
  access.set_channels(wlog::alevel::connect);
  errors.set_channels(pellucor_config::elog_level);
  // About 11 MiB in all, half through each object: enough for two rotations.
  const std::string line(1000, 'w');
  for (int i = 0; i < 11500; ++i) {
    if (i % 2 == 0) {
      access.write(wlog::alevel::connect, line);
    } else {
      errors.write(wlog::elevel::rerror, line);
    }
  }
  // logFile ends in ".log", so dropping its last 4 characters and adding ".1.log" or ".2.log"
  // gives the rotated names.
  const std::string base = logFile.substr(0, logFile.size() - 4);
  ASSERT_TRUE(std::filesystem::exists(base + ".2.log")) << "the file never rotated twice";
  for (const std::string& file : {logFile, base + ".1.log", base + ".2.log"}) {
    // Access and error lines alternate into the same file, so the cap must hold for their combined
    // output in every file.
    EXPECT_LE(std::filesystem::file_size(file), kCap) << file;
  }
}

}  // namespace
