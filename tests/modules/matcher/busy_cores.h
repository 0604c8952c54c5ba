// Every core kept busy by processes of its own, as the screening keeps a camera's cores busy,
// for as long as the object lives.
#ifndef PELLUCOR_TESTS_BUSY_CORES_H_
#define PELLUCOR_TESTS_BUSY_CORES_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace matcher_test {

class BusyCores {
 public:
  // One spinning process per hardware thread; `extra` more on top.
  explicit BusyCores(unsigned extra = 0) {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency()) + extra;
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> children;
};

}  // namespace matcher_test

#endif  // PELLUCOR_TESTS_BUSY_CORES_H_
