// What every kernel does to its sums before they are stored: the fused
// activation and then the row stage (kernels.h). Types 1 (ReLU) and 3 (clip)
// and the stage run in registers; any other activation runs over the stored
// values afterwards, one value at a time.

#ifndef PELLUCOR_NN_KERNELS_EPILOGUE_H_
#define PELLUCOR_NN_KERNELS_EPILOGUE_H_

#include "kernels/kernels.h"
#include "kernels/vector.h"

namespace ncnn {
namespace kernels {
namespace KERNEL_NS {
namespace {

inline vf activateVector(const Activation& act, vf v) {
  if (act.type == 1) return vmax(v, splat(0.f));
  if (act.type == 3) return vmin(vmax(v, splat(act.p0)), splat(act.p1));
  return v;
}

// One row of a RowStage; the same operations, in the same order, as the
// separate BatchNorm/Scale and PReLU/ReLU layers.
struct RowOps {
  bool affine = false, rectify = false, relu = false;
  // Zero until set: a caller that leaves the stage empty never reads them, but the compiler
  // cannot see that through the per-row flags.
  vf mul = {}, add = {}, neg = {};
};

inline RowOps rowOps(const RowStage& st, int r) {
  RowOps o;
  o.affine = st.mul != nullptr;
  o.rectify = st.neg != nullptr;
  o.relu = st.relu && !o.rectify;
  o.mul = splat(o.affine ? st.mul[r] : 1.f);
  o.add = splat(o.affine && st.add ? st.add[r] : 0.f);
  o.neg = splat(o.rectify ? st.neg[r] : 0.f);
  return o;
}

inline vf applyRow(const RowOps& o, vf v) {
  if (o.affine) v = fusedMulAdd(o.mul, v, o.add);
  if (o.rectify) v = fusedMulAdd(o.neg, vmin(v, splat(0.f)), vmax(v, splat(0.f)));
  if (o.relu) v = vmax(v, splat(0.f));
  return v;
}

// The operations of any stage as one straight sequence, an affine step and a
// rectifier, with the steps a stage lacks made neutral: mul 1 and add 0, and
// slope 0 for a ReLU or 1 for no rectifier (max(x, 0) + min(x, 0) is x).
// Tiles of accumulators take it so that no test sits between them.
inline RowOps uniformRowOps(const RowStage& st, int r) {
  RowOps o = rowOps(st, r);
  if (!o.rectify) o.neg = splat(o.relu ? 0.f : 1.f);
  return o;
}
inline vf applyUniformRow(const RowOps& o, vf v) {
  v = fusedMulAdd(o.mul, v, o.add);
  return fusedMulAdd(o.neg, vmin(v, splat(0.f)), vmax(v, splat(0.f)));
}

// Whether the activation runs in registers (types 0, 1 and 3, the only ones
// a stage may follow); the others are applied by activateStored afterwards.
inline bool activatesInRegisters(const Activation& act) { return act.type <= 1 || act.type == 3; }

// The activations that do not run in registers, over n stored values.
inline void activateStored(const Activation& act, float* out, size_t n) {
  if (activatesInRegisters(act)) return;
  for (size_t j = 0; j < n; j++) out[j] = activate(act, out[j]);
}

// The activation in registers (kAct 1: ReLU, 3: clip, 0: none there) and
// then, with kStaged, the row stage: chosen once per call, so that the
// tiles carry no tests of their own.
template <int kAct, bool kStaged>
struct Epilogue {
  static constexpr bool kStagedTag = kStaged;
  static constexpr int kActTag = kAct;
  vf lo, hi;
  vf operator()(const RowOps& o, vf s) const {
    if constexpr (kAct == 1) s = maxNumber(s, splat(0.f));
    if constexpr (kAct == 3) s = minNumber(maxNumber(s, lo), hi);
    if constexpr (kStaged) s = applyUniformRow(o, s);
    return s;
  }
};

// Calls f with the Epilogue of act (kAct 0 for the types activateStored
// applies) and of whether a stage follows it.
template <typename F>
__attribute__((always_inline)) inline void withEpilogue(const Activation& act, bool staged, const F& f) {
  const vf lo = splat(act.p0), hi = splat(act.p1);
  if (act.type == 1) {
    if (staged)
      f(Epilogue<1, true>{lo, hi});
    else
      f(Epilogue<1, false>{lo, hi});
  } else if (act.type == 3) {
    if (staged)
      f(Epilogue<3, true>{lo, hi});
    else
      f(Epilogue<3, false>{lo, hi});
  } else if (staged) {
    f(Epilogue<0, true>{lo, hi});
  } else {
    f(Epilogue<0, false>{lo, hi});
  }
}

// An Epilogue with the stage of one row bound: what a kernel over a single
// plane (one channel) applies to every vector of it.
template <typename E>
struct RowEpilogue {
  E epilogue;
  RowOps ops;
  vf operator()(vf s) const { return epilogue(ops, s); }
};

// The activation and the stage over a plane of n sums, in place.
void finishPlane(float* out, int n, const Activation& act, const RowStage& stage, int channel) {
  if (!activatesInRegisters(act)) {
    activateStored(act, out, static_cast<size_t>(n));
    return;
  }
  const bool staged = !stage.empty();
  if (act.type == 0 && !staged) return;
  const RowOps ops = rowOps(stage, staged ? channel : 0);
  int p = 0;
  for (; p + VW <= n; p += VW) {
    vf v = activateVector(act, load(out + p));
    if (staged) v = applyRow(ops, v);
    store(out + p, v);
  }
  if (p < n) {
    vf v = activateVector(act, loadCols(out, p, n));
    if (staged) v = applyRow(ops, v);
    storeFirst(out + p, v, n - p);
  }
}

}  // namespace
}  // namespace KERNEL_NS
}  // namespace kernels
}  // namespace ncnn

#endif  // PELLUCOR_NN_KERNELS_EPILOGUE_H_
