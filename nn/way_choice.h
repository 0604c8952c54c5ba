// Choosing between two ways of doing the same work, the thread team or the
// calling thread alone, by what each recently cost.
//
// A team only pays off when its members get CPUs promptly; on a machine busy
// with other work, waking and waiting for them can cost more than the work
// itself. So the cheaper way is used and the other one tried again now and
// then (a probe), less often while it keeps losing. Results never depend on
// the choice. The policy is kept apart from the clock so that it can be
// driven with made-up costs.

#ifndef PELLUCOR_NN_WAY_CHOICE_H_
#define PELLUCOR_NN_WAY_CHOICE_H_

#include <atomic>

namespace ncnn {

// The estimates of one choice, shared by every extractor of a network.
// Relaxed atomics: two extractors racing on them only blur a figure.
struct WayCosts {
  std::atomic<float> team{0.f};    // 0 until measured
  std::atomic<float> single{0.f};  // 0 until measured
  std::atomic<unsigned> runs{0};
  std::atomic<unsigned> probe_interval{16};
  std::atomic<bool> team_preferred{false};
  std::atomic<bool> team_warmed{false};
};

// What one run does: on the team or not, whether its cost is recorded, and
// whether it is a probe of the way not preferred.
struct WayPlan {
  bool team = true;
  bool measured = false;
  bool probing = false;
};

// One layer's choice inside an extraction that may use the team. Its first
// run is not measured; then each way is measured once, and from there on the
// preferred way runs, with probes of the other.
WayPlan planLayer(WayCosts& c);
// `cost` per output value, of a run planned by planLayer.
void recordLayer(WayCosts& c, const WayPlan& plan, float cost);

// The choice for whole extractions. The first two runs and the first run on
// the team are not measured (they pay for allocations and first touches).
WayPlan planExtraction(WayCosts& c);
void recordExtraction(WayCosts& c, const WayPlan& plan, float ns);

}  // namespace ncnn

#endif  // PELLUCOR_NN_WAY_CHOICE_H_
