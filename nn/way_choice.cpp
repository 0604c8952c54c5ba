#include "way_choice.h"

#include <algorithm>

namespace ncnn {

namespace {

// The team is preferred only when it measured clearly cheaper: a single
// timing on a shared machine scatters by ten percent, so a probe would often
// win by luck alone, and a team that merely ties one thread still costs CPUs
// that other work could use. Where a team helps at all it helps by far more.
constexpr float kTeamMargin = 0.9f;

// A way whose estimate is this far above the other's last figure is given up
// without waiting for the next probe.
constexpr float kClearlyWorse = 0.8f;

constexpr unsigned kFirstProbeInterval = 16;

bool teamPreferred(float team_cost, float single_cost) { return team_cost < kTeamMargin * single_cost; }

// Folds one measured cost of the way just used into its running estimate.
// A probe is the only recent sample of its way, so it replaces the old figure
// instead of being averaged into it. The preference is decided when both
// ways have just been measured side by side: when the second way gets its
// first figure, and at a probe, which is compared with the current estimate
// of the way in use. Between probes the machine's speed may drift, and
// comparing a live estimate with a stale one would switch ways on the drift
// alone; only a large change does. After a probe, a way that is still not
// preferred is tried `growth` times less often (up to every `cap` runs); one
// that now is brings the tries back to the first interval.
void recordCost(WayCosts& c, bool team_way, float cost, bool probing, unsigned growth, unsigned cap) {
  std::atomic<float>& slot = team_way ? c.team : c.single;
  const float old = slot.load(std::memory_order_relaxed);
  slot.store(old == 0.f || probing ? cost : 0.75f * old + 0.25f * cost, std::memory_order_relaxed);
  const float other = (team_way ? c.single : c.team).load(std::memory_order_relaxed);
  if (other == 0.f) return;
  if (old != 0.f && !probing) {
    // A change too large to be drift (other work taking the CPUs, say)
    // makes the other way preferred and soon tried again.
    if (slot.load(std::memory_order_relaxed) * kClearlyWorse > other) {
      c.team_preferred.store(!team_way, std::memory_order_relaxed);
      c.probe_interval.store(kFirstProbeInterval, std::memory_order_relaxed);
    }
    return;
  }
  const bool team_now =
      teamPreferred(c.team.load(std::memory_order_relaxed), c.single.load(std::memory_order_relaxed));
  c.team_preferred.store(team_now, std::memory_order_relaxed);
  if (!probing) return;
  const unsigned current = c.probe_interval.load(std::memory_order_relaxed);
  c.probe_interval.store(team_now == team_way ? kFirstProbeInterval : std::min(current * growth, cap),
                         std::memory_order_relaxed);
}

// The preferred way, or at a probe the other one.
WayPlan preferredOrProbe(WayCosts& c, unsigned run) {
  WayPlan p;
  p.measured = true;
  const unsigned interval = c.probe_interval.load(std::memory_order_relaxed);
  p.probing = run % interval == interval - 1;
  p.team = c.team_preferred.load(std::memory_order_relaxed) != p.probing;
  return p;
}

}  // namespace

WayPlan planLayer(WayCosts& c) {
  const float single = c.single.load(std::memory_order_relaxed);
  const float team = c.team.load(std::memory_order_relaxed);
  const unsigned run = c.runs.fetch_add(1, std::memory_order_relaxed);
  WayPlan p;
  if (run == 0) return p;  // a warm-up run on the team
  if (team != 0.f && single != 0.f) return preferredOrProbe(c, run);
  p.measured = true;
  p.team = team == 0.f;
  return p;
}

void recordLayer(WayCosts& c, const WayPlan& plan, float cost) {
  if (plan.measured) recordCost(c, plan.team, cost, plan.probing, 2, 1024);
}

WayPlan planExtraction(WayCosts& c) {
  const float single = c.single.load(std::memory_order_relaxed);
  const float team = c.team.load(std::memory_order_relaxed);
  const unsigned run = c.runs.fetch_add(1, std::memory_order_relaxed);
  WayPlan p;
  // The first runs pay for allocations and cold caches; they run on one
  // thread, because on a CPU-starved machine a team's first run can take
  // many times longer than one thread.
  if (run < 2) {
    p.team = false;
    return p;
  }
  if (single == 0.f) {
    p.team = false;
    p.measured = true;
    return p;
  }
  if (team == 0.f) {
    // The team's first run pays for its members' first touches and for
    // layers not tuned yet; on a machine that is busy just then it can take
    // several times one thread's time, and a figure from it would keep the
    // team out for a long while.
    p.team = true;
    p.measured = c.team_warmed.exchange(true, std::memory_order_relaxed);
    return p;
  }
  return preferredOrProbe(c, run);
}

void recordExtraction(WayCosts& c, const WayPlan& plan, float ns) {
  // A losing try is cut short at about one run's time more (see the
  // extractor), so even every 256th run it costs under half a percent; a
  // team that wins once the machine is free again saves half of every run
  // or more, and one unlucky try must not keep it out for thousands of runs.
  if (plan.measured) recordCost(c, plan.team, ns, plan.probing, 2, 256);
}

}  // namespace ncnn
