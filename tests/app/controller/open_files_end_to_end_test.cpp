// The screening program under the common limit of 1,024 open files while clients open as many
// HTTP and WebSocket connections as they can: the network services stay within their caps, the
// program keeps descriptors in reserve, and packets keep coming throughout.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../http/raw_http.h"
#include "end_to_end_checks.h"

namespace {

using namespace end_to_end;

std::size_t openDescriptors(const std::string& pid) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(OpenFilesEndToEnd, ClientsCannotTakeTheDescriptorsThatScreeningNeeds) {
  // For this process and the program it starts, which inherits it.
  rlimit limit{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ScreeningRun::Options options;
  options.scene = sceneOf({emptyItem(1000)});
  auto run = startRun(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->waitForPackets(3, seconds(30)));
  const std::string pid = std::to_string(run->program().pid());

  std::vector<int> connections;
  for (int i = 0; i < 450; ++i) {
    connections.push_back(rawhttp::connectTo(run->httpPort()));
    connections.push_back(rawhttp::connectTo(run->websocketPort()));
  }
  const std::size_t held = openDescriptors(pid);
  std::printf("program's open descriptors with 900 connections opened at it: %zu\n", held);
  // 128 of each kind at most, and the program's own files.
  EXPECT_LT(held, 1024u - 256u);
  const std::size_t packetsBefore = run->packets().size();
  EXPECT_TRUE(run->waitForPackets(packetsBefore + 20, seconds(30)));
  for (const int fd : connections) {
    if (fd >= 0) ::close(fd);
  }
  // Once they are gone the API serves again.
  rawhttp::Reply reply;
  for (int attempt = 0; attempt < 20 && reply.status != 200; ++attempt) {
    reply = rawhttp::exchange(run->httpPort(), "GET /config HTTP/1.1\r\nHost: camera\r\n\r\n", 5000);
    if (reply.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(reply.status, 200);
  expectCleanStop(*run);
}

}  // namespace
