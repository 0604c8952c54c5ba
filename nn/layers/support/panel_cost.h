// What the GEMM kernels' panels cost, for the layers that choose between
// ways of running a convolution on them (the GEMM paths of Convolution and
// Winograd43). Columns are counted as the kernels compute them: a panel is
// isa.nr columns wide, and the last one of a row of panels may run narrow
// (isa.narrow_nr columns a step) instead of whole.
//
// The two users ask different questions, so the unit holds two countings:
// the convolution's paths run whatever last panel the kernel picks for a
// rest (panelColumns), while Winograd43 picks its own blocks' last panels
// (winogradNarrowFrom) and weighs a narrow panel against a whole one
// (winogradPanelColumns).

#ifndef PELLUCOR_NN_LAYERS_SUPPORT_PANEL_COST_H_
#define PELLUCOR_NN_LAYERS_SUPPORT_PANEL_COST_H_

#include "kernels/kernels.h"

namespace ncnn {

// n rounded up to whole panels.
inline int wholePanelColumns(const kernels::Isa& isa, int n) { return (n + isa.nr - 1) / isa.nr * isa.nr; }

// Columns that panels over n positions compute, a narrow last panel
// counted as the kernels run it.
inline int panelColumns(const kernels::Isa& isa, int n) {
  const int nr = isa.nr, narrow = isa.narrow_nr, rest = n % nr;
  return n / nr * nr + (rest + narrow - 1) / narrow * narrow;
}

// About the instructions of a k step of the column panels over n
// positions: whole panels, then a last one of the vectors it needs, each
// vector mr multiply-adds and a load, each panel a few more loads.
inline double panelStepCost(const kernels::Isa& isa, int n) {
  const int nr = isa.nr, vw = isa.narrow_nr, mr = isa.mr;
  const auto step = [&](int vectors) { return vectors * (mr + 1) + 5.0; };
  const int rest = n % nr;
  return n / nr * step(nr / vw) + (rest == 0 ? 0.0 : step((rest + vw - 1) / vw));
}

// Whether column panels over `wide` positions for m output rows would
// compute so many padding columns for the `positions` real ones that
// gemm_columns, whose vectors run over the output channels instead, is
// cheaper. Its panels of rows are wider than the column panels' (two
// vectors), and with too few output channels their padding costs more than
// the columns saved: the multiply-adds each way computes, padding included,
// decide.
inline bool columnsCheaper(const kernels::Isa& isa, int m, int wide, int positions) {
  const auto rounded = [](int v, int to) { return static_cast<double>((v + to - 1) / to * to); };
  return panelColumns(isa, wide) * rounded(m, isa.mr) > 1.25 * positions * rounded(m, isa.column_mr);
}

// Where Winograd43's panels of a block of `cols` columns (a multiple of
// four) turn narrow: a rest of at most two narrow panels' columns costs
// less as those than as one whole panel.
inline int winogradNarrowFrom(const kernels::Isa& isa, int cols) {
  const int rest = cols % isa.nr;
  return rest != 0 && rest <= 2 * isa.narrow_nr && isa.narrow_nr == 4 ? cols - rest : cols;
}

// Columns the panels of winogradNarrowFrom compute, counted as whole-panel
// columns (a narrow panel costs about 1.2 times its columns' share of a
// whole one).
inline double winogradPanelColumns(const kernels::Isa& isa, int cols) {
  const int narrow_from = winogradNarrowFrom(isa, cols);
  return wholePanelColumns(isa, narrow_from) + 1.2 * (cols - narrow_from);
}

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_SUPPORT_PANEL_COST_H_
