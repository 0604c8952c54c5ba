// A child process for the end-to-end tests: started with extra environment variables, its
// standard output and error captured in files, signalled and reaped with a deadline. A
// sanitizer report in its errors fails the running test, with the report's text.
#ifndef PELLUCOR_TESTS_APP_CONTROLLER_CHILD_PROCESS_H_
#define PELLUCOR_TESTS_APP_CONTROLLER_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with `argv` and the current environment plus `env`; output
  // goes to `stdoutPath` and `stderrPath`. The child leads its own process group.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& stdoutPath, const std::string& stderrPath);
  // Kills what is still running (SIGKILL to the group), reaps it, and fails the running
  // test if the child's errors hold a sanitizer report.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int signal);
  // Waits for the exit; false on timeout (a limit at native speed in the plain build, scaled
  // for the emulator and for a sanitizer build's slowdown).
  // `status` is waitpid's status word.
  bool wait(std::chrono::milliseconds timeout, int& status);

 private:
  std::string program_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

std::string readFile(const std::string& path);

#endif  // PELLUCOR_TESTS_APP_CONTROLLER_CHILD_PROCESS_H_
