// The runtime's own team of worker threads, kept for the whole process.
//
// Waking threads for every layer (fork and join) costs about as much as the
// short layers of these networks take, so the workers stay: after a job they
// spin for a while, which covers the gap to the next layer of an extraction,
// and only then sleep. Part p of a job always runs on the same thread (part 0
// on the caller, part p > 0 on worker p), and the layers split their work
// into contiguous ranges the same way, so a thread tends to read what it wrote
// itself one layer earlier, still in its own cache.

#ifndef PELLUCOR_NN_THREAD_TEAM_H_
#define PELLUCOR_NN_THREAD_TEAM_H_

#include <cstddef>

namespace ncnn {

namespace detail {
// Calls run(context, part) for every part in [0, parts) and returns when all
// have finished. Part 0 runs on the calling thread. When the team is already
// busy (another extraction on another thread holds it, or the call is made
// from inside a part), every part runs on the calling thread, one after the
// other: results never depend on which thread ran a part.
void runParts(int parts, void (*run)(void* context, int part), void* context);
}  // namespace detail

// body(part) for part in [0, parts); see detail::runParts.
template <class Body>
void forEachPart(int parts, Body&& body) {
  if (parts <= 1) {
    body(0);
    return;
  }
  detail::runParts(
      parts, [](void* context, int part) { (*static_cast<Body*>(context))(part); }, &body);
}

// Items [0, count) in `threads` contiguous ranges of near-equal length (at
// most one range per item): body(begin, end) once per non-empty range.
template <class Index, class Body>
void forEachRange(int threads, Index count, Body&& body) {
  if (count <= 0) return;
  const Index parts = static_cast<Index>(threads) < count ? static_cast<Index>(threads) : count;
  if (parts <= 1) {
    body(Index(0), count);
    return;
  }
  forEachPart(static_cast<int>(parts), [&](int part) {
    const Index p = static_cast<Index>(part);
    body(count * p / parts, count * (p + 1) / parts);
  });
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
