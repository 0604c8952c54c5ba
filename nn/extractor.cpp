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

// Each layer runs on the team or on one thread, whichever recently cost
// less (see way_choice.h).
class TeamChoice {
 public:
  TeamChoice(const Layer& layer, int threads) : costs_(layer.layer_costs) {
    if (threads <= 1) return;
    plan_ = planLayer(costs_);
    if (plan_.measured) start_ = std::chrono::steady_clock::now();
  }

  int threads(int requested) const { return plan_.team ? requested : 1; }

  void finish(const std::vector<Mat>& tops) {
    if (!plan_.measured) return;
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    double values = 1.0;
    if (!tops.empty() && !tops[0].empty()) values = static_cast<double>(tops[0].w) * tops[0].h * tops[0].c;
    recordLayer(costs_, plan_, static_cast<float>(ns / values));
  }

 private:
  WayCosts& costs_;
  WayPlan plan_;
  std::chrono::steady_clock::time_point start_;
};

// The per-layer choice misses what a team costs the layers after it: their
// inputs then sit in other CPUs' caches, and on a busy or virtualised machine
// the team's members also wait for CPUs. So whole extractions are timed too,
// with the team allowed and with every layer on the calling thread, and the
// cheaper way is used. The statistics live on the layer that makes the
// target.
class RunChoice {
 public:
  // Without a team to choose (one thread), the plan is the default one: the
  // team "allowed", nothing measured, no deadline.
  RunChoice(const Layer& target_layer, int threads) : costs_(target_layer.run_costs) {
    if (threads <= 1) return;
    const float single = costs_.single.load(std::memory_order_relaxed);
    plan_ = planExtraction(costs_);
    start_ = std::chrono::steady_clock::now();
    // A team run that falls this far behind one thread finishes on one
    // thread, which bounds what a try costs when CPUs are short.
    if (plan_.team && single != 0.f)
      deadline_ = start_ + std::chrono::nanoseconds(static_cast<long long>(2.0 * single));
  }

  bool teamAllowed() const { return plan_.team; }

  // Called before each layer of a team run.
  bool teamStillAllowed() {
    if (plan_.team && !abandoned_ && std::chrono::steady_clock::now() > deadline_) abandoned_ = true;
    return plan_.team && !abandoned_;
  }

  void finish() {
    if (!plan_.measured) return;
    const float ns = static_cast<float>(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count());
    recordExtraction(costs_, plan_, ns);
  }

 private:
  WayCosts& costs_;
  WayPlan plan_;
  bool abandoned_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

enum BlobState : unsigned char { kMissing = 0, kPresent = 1, kReleased = 2 };

}  // namespace

Extractor::Extractor(std::shared_ptr<const Graph> graph, const Option& opt)
    : graph_(std::move(graph)), opt_(opt) {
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
      logError(
          "extract: blob %s was already released after use (light mode); extract it before its consumers",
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
  RunChoice run_choice(*g.layers[static_cast<size_t>(g.producer[static_cast<size_t>(target)])],
                       opt.num_threads);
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
