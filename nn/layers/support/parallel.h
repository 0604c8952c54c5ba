// How many threads of the team (thread_team.h) a piece of work deserves:
// tiny layers run on the calling thread, because handing work to the team
// costs more than they take.
//
// A warm team takes a job in about two microseconds, the time of some
// 10^5 multiply-adds here. The bar is lower still, 5 * 10^4 a thread: a
// higher one keeps the mid-sized layers of a network on one thread while
// their neighbours use the team, and each of them then first fetches its
// input from the other CPUs' caches, so that mixing the two ways costs more
// than either way alone. Where the team does not pay, the measured choice
// in the extractor keeps the layer, or the whole extraction, on one thread.

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_PARALLEL_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_PARALLEL_H_

#include <cstddef>

namespace ncnn {

// `work` in multiply-adds (or element operations); `items` the number of
// independent pieces the work splits into.
inline int threadsFor(int wanted, double work, size_t items) {
  constexpr double kWorkPerThread = 50000.0;
  if (wanted <= 1 || items <= 1) return 1;
  double by_work = work / kWorkPerThread;
  int n = wanted;
  if (by_work < n) n = by_work < 1.0 ? 1 : static_cast<int>(by_work);
  if (static_cast<size_t>(n) > items) n = static_cast<int>(items);
  return n < 1 ? 1 : n;
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_PARALLEL_H_
