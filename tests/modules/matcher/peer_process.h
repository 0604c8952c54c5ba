// A second process on one PostgreSQL collection: the matcher_peer helper, driven line by line
// over pipes. Its errors go to the test's own, so a sanitizer report shows in the test's
// output; any end but a clean exit fails the test.
#ifndef PELLUCOR_TESTS_PEER_PROCESS_H_
#define PELLUCOR_TESTS_PEER_PROCESS_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"

namespace pg_test {

class Peer {
 public:
  // With `onCue` the peer connects, answers "connected" and loads only at ask("load").
  Peer(const std::string& text, const std::string& collection, bool onCue = false) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::vector<std::string> command{PELLUCOR_MATCHER_PEER, text, collection};
      if (onCue) command.push_back("on_cue");
      command = pellucor_test::throughEmulator(command);
      std::vector<char*> argv;
      for (std::string& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input = fdopen(toChild[1], "w");
    output = fdopen(fromChild[0], "r");
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (input != nullptr) {
      std::fputs("quit\n", input);
      std::fclose(input);
    }
    if (output != nullptr) std::fclose(output);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "matcher_peer ended with status " << status << " (its errors are above)";
    }
  }
  // Sends one command line (none when empty) and returns the answer line.
  std::string ask(const std::string& line) {
    if (!line.empty()) {
      std::fputs((line + "\n").c_str(), input);
      std::fflush(input);
    }
    char buffer[1 << 16];
    if (std::fgets(buffer, sizeof buffer, output) == nullptr) return "<eof>";
    std::string answer(buffer);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    return answer;
  }
  // Sends one command line without waiting for its answer.
  void tell(const std::string& line) {
    std::fputs((line + "\n").c_str(), input);
    std::fflush(input);
  }
  std::vector<std::string> uuids() {
    std::vector<std::string> result;
    std::istringstream words(ask("uuids"));
    for (std::string word; words >> word;) result.push_back(word);
    return result;
  }

 private:
  pid_t pid = -1;
  FILE* input = nullptr;
  FILE* output = nullptr;
};

}  // namespace pg_test

#endif  // PELLUCOR_TESTS_PEER_PROCESS_H_
