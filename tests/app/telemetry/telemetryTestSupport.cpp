/*
 * Helpers for the telemetry tests: an in-memory spdlog sink whose lines can be counted, a logger
 * built on it, a log directory chosen through the environment, polling waits, a thread count read
 * from /proc, and a Python WebSocket client run as a child process whose stdout is read line by
 * line. sink_it_ runs with base_sink's mutex held and lines() copies under the same mutex, so a
 * test can count lines while the server's thread is still logging. PythonClient owns the child and
 * the read end of its stdout pipe; a successful wait() clears pid so the destructor does not
 * signal a reaped process.
 */
#include "telemetryTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

std::vector<std::string> LineSink::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy is returned so callers iterate without holding the sink's mutex.
  return kept;
}

int LineSink::count(const std::string& part) {
  int found = 0;
  // Each line counts at most once, however often `part` occurs in it.
  for (const auto& line : lines()) found += line.find(part) != std::string::npos ? 1 : 0;
  return found;
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The line is built from the level name and the raw payload; spdlog's pattern formatting is not
  // applied.
  const auto level = spdlog::level::to_string_view(msg.level);
  kept.push_back(std::string(level.data(), level.size()) + ": " +
                 std::string(msg.payload.data(), msg.payload.size()));
}

CapturingLogger::CapturingLogger()
    : sink(std::make_shared<LineSink>()), logger(std::make_shared<spdlog::logger>("telemetry_test", sink)) {
  // Trace lets every level reach the sink.
  logger->set_level(spdlog::level::trace);
}

std::string useLogDir(const TestDir& dir) {
  setenv("PELLUCOR_LOG_DIR", dir.path().c_str(), 1);
  // The trailing '/' lets callers append a file name directly.
  return dir.path() + "/";
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before any sleep, so one already true returns at once; after the
  // deadline it returns false without a final check.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int threadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

PythonClient::PythonClient(unsigned short port) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of exec'd programs; the dup2 copy onto stdout does not
  // carry the flag, so only the child's stdout survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execl(TELEMETRY_PYTHON, TELEMETRY_PYTHON, TELEMETRY_WS_CLIENT, url.c_str(), static_cast<char*>(nullptr));
    // 127 marks an exec that failed.
    _exit(127);
  }
  ::close(fds[1]);
  output = fds[0];
}

PythonClient::~PythonClient() {
  if (pid > 0) {
    // SIGKILL, then waitpid to reap the child.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (output >= 0) ::close(output);
}

bool PythonClient::readLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A complete buffered line is returned first; otherwise it polls with the time left and
    // returns false on timeout, end of file or error, keeping any partial line buffered.
    const auto end = buffered.find('\n');
    if (end != std::string::npos) {
      line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{output, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(output, chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffered.append(chunk, static_cast<std::size_t>(got));
  }
}

int PythonClient::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  // Polled with WNOHANG so the timeout applies; once reaped, pid is cleared so the destructor does
  // not kill it again.
  const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) return -1;
  pid = -1;
  // A child ended by a signal reads as 128 plus the signal number, e.g. 137 for SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
