#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "cpu_count.h"
#include "error_log.h"
#include "graph.h"
#include "net.h"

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

bool teamPreferred(float team_cost, float single_cost) { return team_cost < kTeamMargin * single_cost; }

// The cost estimates of running one way or the other (the team or one
// thread) and which of them is preferred.
struct WayStats {
  std::atomic<float>& team;
  std::atomic<float>& single;
  std::atomic<unsigned>& interval;
  std::atomic<bool>& team_preferred;
};

// Folds one measured cost of the way just used into its running estimate.
// A probe is the only recent sample of its way, so it replaces the old figure
// instead of being averaged into it. The preference is decided when both
// ways have just been measured side by side: when the second way gets its
// first figure, and at a probe, which is compared with the current estimate
// of the way in use. Between probes the machine's speed may drift, and
// comparing a live estimate with a stale one would switch ways on the drift
// alone; only a large change does. After a probe, a way that is still not
// preferred is tried `growth` times less often (up to every `cap` runs); one
// that now is brings the tries back to 16.
void recordCost(bool team_way, const WayStats& w, float cost, bool probing, unsigned growth, unsigned cap) {
  std::atomic<float>& slot = team_way ? w.team : w.single;
  const float old = slot.load(std::memory_order_relaxed);
  slot.store(old == 0.f || probing ? cost : 0.75f * old + 0.25f * cost, std::memory_order_relaxed);
  const float other = (team_way ? w.single : w.team).load(std::memory_order_relaxed);
  if (other == 0.f) return;
  if (old != 0.f && !probing) {
    // A change too large to be drift (other work taking the CPUs, say)
    // makes the other way preferred and soon tried again.
    if (slot.load(std::memory_order_relaxed) * kClearlyWorse > other) {
      w.team_preferred.store(!team_way, std::memory_order_relaxed);
      w.interval.store(16u, std::memory_order_relaxed);
    }
    return;
  }
  const bool team_now = teamPreferred(w.team.load(std::memory_order_relaxed), w.single.load(std::memory_order_relaxed));
  w.team_preferred.store(team_now, std::memory_order_relaxed);
  if (!probing) return;
  const unsigned current = w.interval.load(std::memory_order_relaxed);
  w.interval.store(team_now == team_way ? 16u : std::min(current * growth, cap), std::memory_order_relaxed);
}

// A team only pays off when its members get CPUs promptly; on a machine
// busy with other work, waking and waiting for them can cost more than the
// layer itself. Each layer therefore keeps the recent cost of running on one
// thread and on the full team, runs the cheaper way, and now and then tries
// the other way again (less often while it keeps losing). Results do not
// depend on the choice: every output value is computed the same way.
class TeamChoice {
 public:
  TeamChoice(const Layer& layer, int threads) : layer_(layer) {
    if (threads <= 1) return;
    const float single = layer.single_cost.load(std::memory_order_relaxed);
    const float team = layer.team_cost.load(std::memory_order_relaxed);
    const unsigned run = layer.runs.fetch_add(1, std::memory_order_relaxed);
    if (run == 0) return;  // a warm-up run, not measured
    if (team == 0.f) {
      use_team_ = true;
    } else if (single == 0.f) {
      use_team_ = false;
    } else {
      preferred_team_ = layer.team_preferred.load(std::memory_order_relaxed);
      const unsigned interval = layer.probe_interval.load(std::memory_order_relaxed);
      probing_ = run % interval == interval - 1;
      use_team_ = probing_ ? !preferred_team_ : preferred_team_;
    }
    tuned_ = true;
    start_ = std::chrono::steady_clock::now();
  }

  int threads(int requested) const { return tuned_ && !use_team_ ? 1 : requested; }

  void finish(const std::vector<Mat>& tops) {
    if (!tuned_) return;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    double values = 1.0;
    if (!tops.empty() && !tops[0].empty()) values = static_cast<double>(tops[0].w) * tops[0].h * tops[0].c;
    const float cost = static_cast<float>(ns / values);
    recordCost(use_team_, {layer_.team_cost, layer_.single_cost, layer_.probe_interval, layer_.team_preferred}, cost,
               probing_, 2, 1024);
  }

 private:
  const Layer& layer_;
  bool tuned_ = false;
  bool use_team_ = true;
  bool preferred_team_ = true;
  bool probing_ = false;
  std::chrono::steady_clock::time_point start_;
};

// The per-layer choice misses what a team costs the layers after it: their
// inputs then sit in other CPUs' caches, and on a busy or virtualised machine
// the team's members also wait for CPUs. So whole extractions are timed too,
// with the team allowed and with every layer on the calling thread; the
// cheaper way is used, the other one tried now and then, less often while
// it keeps losing. The statistics live on the layer that makes the target.
class RunChoice {
 public:
  RunChoice(const Layer& target_layer, int threads) : layer_(target_layer) {
    if (threads <= 1) return;
    const float single = layer_.run_single_ns.load(std::memory_order_relaxed);
    const float team = layer_.run_team_ns.load(std::memory_order_relaxed);
    const unsigned run = layer_.run_count.fetch_add(1, std::memory_order_relaxed);
    tuned_ = true;
    // The first runs pay for allocations and cold caches; they run on one
    // thread, because on a CPU-starved machine a team's first run can take
    // many times longer than one thread, and they are not measured.
    if (run < 2) {
      use_team_ = false;
      warm_up_ = true;
      return;
    }
    if (single == 0.f) {
      use_team_ = false;
    } else if (team == 0.f) {
      use_team_ = true;
    } else {
      const unsigned interval = layer_.run_probe_interval.load(std::memory_order_relaxed);
      probing_ = run % interval == interval - 1;
      use_team_ = layer_.run_team_preferred.load(std::memory_order_relaxed) != probing_;
    }
    // A team run that falls this far behind one thread finishes on one
    // thread, which bounds what a try costs when CPUs are short.
    start_ = std::chrono::steady_clock::now();
    if (use_team_) deadline_ = start_ + std::chrono::nanoseconds(static_cast<long long>(2.0 * single));
  }

  bool teamAllowed() const { return !tuned_ || use_team_; }

  // Called before each layer of a team run.
  bool teamStillAllowed() {
    if (tuned_ && use_team_ && !abandoned_ && std::chrono::steady_clock::now() > deadline_) abandoned_ = true;
    return teamAllowed() && !abandoned_;
  }

  void finish() {
    if (!tuned_ || warm_up_) return;
    const float ns = static_cast<float>(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count());
    // A losing team costs most when CPUs are short, so the tries thin out fast.
    recordCost(use_team_, {layer_.run_team_ns, layer_.run_single_ns, layer_.run_probe_interval, layer_.run_team_preferred},
               ns, probing_, 4, 4096);
  }

 private:
  const Layer& layer_;
  bool tuned_ = false;
  bool warm_up_ = false;
  bool use_team_ = true;
  bool probing_ = false;
  bool abandoned_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
};

enum BlobState : unsigned char { kMissing = 0, kPresent = 1, kReleased = 2 };

}  // namespace

Extractor::Extractor(std::shared_ptr<const Graph> graph, const Option& opt) : graph_(std::move(graph)), opt_(opt) {
  if (graph_) {
    size_t n = graph_->blob_names.size();
    blobs_.resize(n);
    state_.assign(n, kMissing);
    uses_left_ = graph_->consumer_count;
  }
}

Extractor::~Extractor() = default;

void Extractor::set_num_threads(int n) { opt_.num_threads = n; }
void Extractor::set_light_mode(bool on) { opt_.lightmode = on; }

int Extractor::input(const char* blob_name, const Mat& in) {
  if (!graph_) {
    logError("input %s: no network loaded", blob_name ? blob_name : "(null)");
    return -1;
  }
  int blob = graph_->findBlob(blob_name);
  if (blob < 0) {
    logError("input %s: the network has no blob of that name", blob_name ? blob_name : "(null)");
    return -1;
  }
  blobs_[static_cast<size_t>(blob)] = in;
  state_[static_cast<size_t>(blob)] = kPresent;
  return 0;
}

int Extractor::extract(const char* blob_name, Mat& out) {
  out = Mat();
  if (!graph_ || !graph_->weights_loaded) {
    logError("extract %s: no network loaded", blob_name ? blob_name : "(null)");
    return -1;
  }
  int blob = graph_->findBlob(blob_name);
  if (blob < 0) {
    logError("extract %s: the network has no blob of that name", blob_name ? blob_name : "(null)");
    return -1;
  }
  int ret;
  try {
    ret = run(blob);
  } catch (const std::bad_alloc&) {
    logError("extract %s: out of memory", blob_name);
    ret = -1;
  }
  if (ret != 0) return ret;
  out = blobs_[static_cast<size_t>(blob)];
  return 0;
}

// In light mode, the chain of per-channel element-wise layers that follow
// layer `li` and only consume what the chain produces can run as its
// epilogue; blobs inside the chain would be released unseen anyway.
// `fused_tops` lists the producer's output and each chain layer's output.
void Extractor::collectEpilogue(size_t li, int target, const std::vector<char>& needed, bool may_chain,
                                std::vector<const Layer*>* epilogue, std::vector<int>* fused_tops) const {
  epilogue->clear();
  fused_tops->clear();
  const Graph& g = *graph_;
  const Layer& layer = *g.layers[li];
  const int channels = layer.fusableOutputChannels();
  if (!opt_.lightmode || channels <= 0 || layer.tops.size() != 1) return;
  int blob = layer.tops[0];
  fused_tops->push_back(blob);
  bool chained = false;
  while (blob != target && g.consumer_count[static_cast<size_t>(blob)] == 1) {
    const int next = g.sole_consumer[static_cast<size_t>(blob)];
    if (next < 0 || !needed[static_cast<size_t>(next)]) break;
    const Layer& f = *g.layers[static_cast<size_t>(next)];
    if (f.bottoms.size() != 1 || f.tops.size() != 1) break;
    // At most one chained layer, whose channels are those of the producer.
    const bool per_channel = f.fusesOnto(channels);
    if (!per_channel && (chained || !may_chain || !layer.chainsInto(f))) break;
    if (state_[static_cast<size_t>(f.tops[0])] != kMissing) break;
    chained = chained || !per_channel;
    epilogue->push_back(&f);
    blob = f.tops[0];
    fused_tops->push_back(blob);
  }
  if (epilogue->empty()) fused_tops->clear();
}

int Extractor::run(int target) {
  const Graph& g = *graph_;
  if (state_[static_cast<size_t>(target)] == kPresent) return 0;

  // Mark the layers the target depends on; walking backwards is enough
  // because every layer's inputs come from earlier layers.
  std::vector<char> needed(g.layers.size(), 0);
  std::vector<int> pending{target};
  int first = static_cast<int>(g.layers.size());
  while (!pending.empty()) {
    int blob = pending.back();
    pending.pop_back();
    unsigned char st = state_[static_cast<size_t>(blob)];
    if (st == kPresent) continue;
    if (st == kReleased) {
      logError("extract: blob %s was already released after use (light mode); extract it before its consumers",
               g.blob_names[static_cast<size_t>(blob)].c_str());
      return -1;
    }
    int li = g.producer[static_cast<size_t>(blob)];
    if (needed[static_cast<size_t>(li)]) continue;
    const Layer& layer = *g.layers[static_cast<size_t>(li)];
    if (layer.bottoms.empty() && layer.type == "Input") {
      logError("extract: input blob %s was not given", g.blob_names[static_cast<size_t>(blob)].c_str());
      return -1;
    }
    needed[static_cast<size_t>(li)] = 1;
    first = std::min(first, li);
    for (int b : layer.bottoms) pending.push_back(b);
  }

  // More threads than CPUs only makes the team members wait for each other.
  Option opt = opt_;
  opt.num_threads = std::max(1, std::min(opt.num_threads, availableCpus()));
  RunChoice run_choice(*g.layers[static_cast<size_t>(g.producer[static_cast<size_t>(target)])], opt.num_threads);
  if (!run_choice.teamAllowed()) opt.num_threads = 1;
  std::vector<Mat> bottoms;
  std::vector<Mat> tops;
  std::vector<const Layer*> epilogue;
  std::vector<int> fused_tops;
  for (size_t li = static_cast<size_t>(first); li < g.layers.size(); li++) {
    if (!needed[li]) continue;
    const Layer& layer = *g.layers[li];
    const int team = opt.num_threads > 1 && run_choice.teamStillAllowed() ? opt.num_threads : 1;
    collectEpilogue(li, target, needed, team == 1, &epilogue, &fused_tops);
    bottoms.clear();
    for (int b : layer.bottoms) {
      size_t bi = static_cast<size_t>(b);
      // The last consumer takes the blob over, so that it may work in place.
      if (opt.lightmode && uses_left_[bi] == 1) {
        bottoms.push_back(std::move(blobs_[bi]));
        blobs_[bi] = Mat();
        state_[bi] = kReleased;
        uses_left_[bi] = 0;
      } else {
        bottoms.push_back(blobs_[bi]);
        if (uses_left_[bi] > 0) uses_left_[bi]--;
      }
    }
    tops.assign(layer.tops.size(), Mat());
    TeamChoice choice(layer, team);
    Option layer_opt = opt;
    layer_opt.num_threads = choice.threads(team);
    int ret = epilogue.empty() ? layer.forward(bottoms, tops, layer_opt)
                               : layer.forwardFused(bottoms, tops, layer_opt, epilogue);
    if (ret != 0) return -1;
    choice.finish(tops);
    if (epilogue.empty()) {
      for (size_t k = 0; k < layer.tops.size(); k++) {
        size_t ti = static_cast<size_t>(layer.tops[k]);
        blobs_[ti] = std::move(tops[k]);
        state_[ti] = kPresent;
      }
      continue;
    }
    // The fused layers have run: their inputs are consumed, the last one's
    // output holds the result.
    for (size_t k = 0; k + 1 < fused_tops.size(); k++) {
      size_t ti = static_cast<size_t>(fused_tops[k]);
      state_[ti] = kReleased;
      uses_left_[ti] = 0;
      needed[static_cast<size_t>(g.sole_consumer[ti])] = 0;
    }
    size_t last = static_cast<size_t>(fused_tops.back());
    blobs_[last] = std::move(tops[0]);
    state_[last] = kPresent;
  }
  run_choice.finish();
  return 0;
}

}  // namespace ncnn
