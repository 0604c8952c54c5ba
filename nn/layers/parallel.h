// How many threads of the team (thread_team.h) a piece of work deserves:
// tiny layers run on the calling thread, because handing work to the team
// costs more than they take.

#ifndef PELLUCOR_NN_LAYERS_PARALLEL_H_
#define PELLUCOR_NN_LAYERS_PARALLEL_H_

#include <cstddef>

namespace ncnn {

// `work` in multiply-adds (or element operations); `items` the number of
// independent pieces the work splits into.
inline int threadsFor(int wanted, double work, size_t items) {
  constexpr double kWorkPerThread = 3000000.0;
  if (wanted <= 1 || items <= 1) return 1;
  double by_work = work / kWorkPerThread;
  int n = wanted;
  if (by_work < n) n = by_work < 1.0 ? 1 : static_cast<int>(by_work);
  if (static_cast<size_t>(n) > items) n = static_cast<int>(items);
  return n < 1 ? 1 : n;
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_PARALLEL_H_
