// The threads that share a large collection scan with its caller. Workers sleep until a scan
// needs them and sleep again when it is done: they never spin, so on cores that other work (the
// screening) keeps busy they take no time from it. A scan never waits for a worker that has no
// core: the caller runs every part no worker has begun, and waits only for parts in progress.
#ifndef PELLUCOR_MATCHER_CPP_SCANTEAM_H_
#define PELLUCOR_MATCHER_CPP_SCANTEAM_H_

#include <cstddef>
#include <functional>

namespace Pellucor {

class ScanTeam {
 public:
  // The process's team of `helpers` workers, made by the first call; later calls share it.
  static ScanTeam& shared(size_t helpers);

  // part(i) for every i in [0, parts), each exactly once, on the caller and on idle workers;
  // returns when all have run. Scans of several callers at once share the workers.
  void run(size_t parts, const std::function<void(size_t part)>& part);

 private:
  struct Job;
  explicit ScanTeam(size_t helpers);
  void work();

  struct State;
  State* state;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_CPP_SCANTEAM_H_
