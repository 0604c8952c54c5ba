/*
 * Forks and execs a test child in its own process group with its output sent to files, and keeps a
 * reaped_ flag and status_ that running(), signal(), wait() and the destructor share. Whichever
 * call first sees waitpid return the pid stores the status word and sets the flag, so later calls
 * neither reap nor signal a process that is gone. The destructor kills and reaps whatever is left,
 * then scans the stderr file for a sanitizer report.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "build_slowdown.h"
#include "emulator.h"
#include "sanitizer_report.h"

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& stdoutPath,
                           const std::string& stderrPath)
    : program_(argv.at(0)), stderrPath_(stderrPath) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child and parent both call setpgid, so the group exists whichever of them runs first; the
    // destructor's kill(-pid_) depends on it.
    setpgid(0, 0);
    // Start-up failures end the program by abort; their core files are of no use here.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // A file that cannot be opened leaves the inherited descriptor in place, because dup2 is
    // skipped for a negative descriptor.
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // Overwrite is 1, so an entry in env replaces an inherited variable of the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search and returns only on failure.
    execv(args[0], args.data());
    dprintf(2, "cannot start %s: %s\n", args[0], std::strerror(errno));
    // _exit skips the parent's atexit handlers and stdio buffers copied by fork; 127 marks a child
    // that never started.
    _exit(127);
  }
  setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  const std::string report = sanitizerReport(readFile(stderrPath_));
  if (!report.empty()) ADD_FAILURE() << program_ << " reported a fault:\n" << report;
}

bool ChildProcess::running() {
  if (reaped_) return false;
  // Result 0 means still running; -1 leaves reaped_ false, so running() keeps reporting true.
  const pid_t result = waitpid(pid_, &status_, WNOHANG);
  if (result == pid_) reaped_ = true;
  return !reaped_;
}

// Unlike the destructor, this signals only the child itself, not its group.
void ChildProcess::signal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

bool ChildProcess::wait(std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + pellucor_test::scaledForEmulation(slowed(timeout));
  while (!reaped_) {
    const pid_t result = waitpid(pid_, &status_, WNOHANG);
    if (result == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // status is filled only when the exit was seen, not on timeout.
  status = status_;
  return true;
}

// A file that cannot be opened gives an empty string, so the destructor then finds no report.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
