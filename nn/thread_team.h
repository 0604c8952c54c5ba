// The runtime's own team of worker threads, kept for the whole process.
//
// Waking threads for every layer (fork and join) costs about as much as the
// short layers of these networks take, so the workers stay: after a job they
// spin for a while, which covers the gap to the next layer of an extraction,
// and only then sleep. A job's parts are split into one home range per
// thread, the first for the caller and the others always for the same
// workers, and the layers split their work into contiguous ranges the same
// way from layer to layer, so a thread tends to read what it wrote itself one
// layer earlier, still in its own cache.
//
// A busy machine may leave a worker without a CPU for milliseconds; the
// others then finish its share instead of waiting for it.

#ifndef PELLUCOR_NN_THREAD_TEAM_H_
#define PELLUCOR_NN_THREAD_TEAM_H_

#include <cstddef>

namespace ncnn {

namespace detail {
// Calls run(context, part) for every part in [0, parts) on up to `threads`
// threads and returns when all have finished. The parts are split into
// contiguous home ranges, one per thread; part 0's range runs on the calling
// thread. A thread that has finished its range takes parts the others have
// not begun. When the team is already busy (another extraction on another
// thread holds it, or the call is made from inside a part), every part runs
// on the calling thread, one after the other: results never depend on which
// thread ran a part.
void runParts(int parts, int threads, void (*run)(void* context, int part), void* context);
}  // namespace detail

// body(part) for part in [0, parts), one home part per thread; see
// detail::runParts.
template <class Body>
void forEachPart(int parts, Body&& body) {
  if (parts <= 1) {
    if (parts == 1) body(0);
    return;
  }
  detail::runParts(
      parts, parts, [](void* context, int part) { (*static_cast<Body*>(context))(part); }, &body);
}

// Items [0, count) on up to `threads` threads: body(begin, end) over
// contiguous ranges that together cover every item once. Each thread's
// share is split into a few ranges, so that others can take them over when
// it does not get its CPU in time.
template <class Index, class Body>
void forEachRange(int threads, Index count, Body&& body) {
  constexpr int kRangesPerThread = 4;
  if (count <= 0) return;
  if (threads <= 1 || count == 1) {
    body(Index(0), count);
    return;
  }
  const Index wanted = static_cast<Index>(threads) * kRangesPerThread;
  const Index parts = wanted < count ? wanted : count;
  auto range = [&](int part) {
    const Index p = static_cast<Index>(part);
    body(count * p / parts, count * (p + 1) / parts);
  };
  detail::runParts(
      static_cast<int>(parts), threads,
      [](void* context, int part) { (*static_cast<decltype(range)*>(context))(part); }, &range);
}

// body(i) for every i in [0, count), the items split as in forEachRange.
template <class Index, class Body>
void parallelFor(int threads, Index count, Body&& body) {
  forEachRange(threads, count, [&](Index begin, Index end) {
    for (Index i = begin; i < end; i++) body(i);
  });
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_THREAD_TEAM_H_
