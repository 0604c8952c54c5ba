#include "layers/support/phase_split.h"

#include <algorithm>
#include <cstring>

#include "layers/support/vector.h"

namespace ncnn {

namespace {

// Column ix of a source row, or the pad value outside it.
inline float padded(const float* row, int w, int ix, float pad_value) {
  return ix >= 0 && ix < w ? row[ix] : pad_value;
}

// Stride 1: one padded copy. Rows are short in the later layers of the
// networks, so the copy is inlined rather than a library call per row.
void padPlane(const float* src, int w, int h, int pad_left, int pad_top, float pad_value, int out_w,
              int out_h, float* dst) {
  const int left = std::min(pad_left, out_w);
  const int count = std::max(0, std::min(w, out_w - pad_left));
  for (int y = 0; y < out_h; y++) {
    float* out = dst + static_cast<size_t>(y) * out_w;
    const int iy = y - pad_top;
    if (iy < 0 || iy >= h) {
      std::fill(out, out + out_w, pad_value);
      continue;
    }
    const float* in = src + static_cast<size_t>(iy) * w;
    for (int x = 0; x < left; x++) out[x] = pad_value;
    float* o = out + left;
    int x = 0;
    for (; x + 4 <= count; x += 4) vec::store(o + x, vec::load(in + x));
    for (; x < count; x++) o[x] = in[x];
    for (int i = left + count; i < out_w; i++) out[i] = pad_value;
  }
}

}  // namespace

void splitIntoPhases(const float* src, int w, int h, int sw, int sh, int pad_left, int pad_top,
                     float pad_value, int phase_w, int phase_h, float* dst) {
  if (sw == 1 && sh == 1) {
    padPlane(src, w, h, pad_left, pad_top, pad_value, phase_w, phase_h, dst);
    return;
  }
  const size_t phase_plane = static_cast<size_t>(phase_w) * phase_h;
  // Phase columns [x_lo, x_hi) read the source row in every phase; only the
  // few columns outside need the bounds test.
  const int x_lo = std::min(phase_w, (pad_left + sw - 1) / sw);
  const int last_start = w - sw + pad_left;  // source column of the last full group, plus pad_left
  const int x_hi = std::max(x_lo, std::min(phase_w, last_start < 0 ? 0 : last_start / sw + 1));
  for (int py = 0; py < sh; py++) {
    for (int y = 0; y < phase_h; y++) {
      const int iy = y * sh + py - pad_top;
      float* out0 = dst + phase_plane * (static_cast<size_t>(py) * sw) + static_cast<size_t>(y) * phase_w;
      if (iy < 0 || iy >= h) {
        for (int px = 0; px < sw; px++)
          std::fill(out0 + phase_plane * px, out0 + phase_plane * px + phase_w, pad_value);
        continue;
      }
      const float* row = src + static_cast<size_t>(iy) * w;
      for (int px = 0; px < sw; px++) {
        float* out = out0 + phase_plane * px;
        for (int x = 0; x < x_lo; x++) out[x] = padded(row, w, x * sw + px - pad_left, pad_value);
        for (int x = x_hi; x < phase_w; x++) out[x] = padded(row, w, x * sw + px - pad_left, pad_value);
      }
      const int n = x_hi - x_lo;
      const float* s = row + (x_lo * sw - pad_left);
      if (sw == 1) {
        std::memcpy(out0 + x_lo, s, static_cast<size_t>(n) * sizeof(float));
      } else if (sw == 2) {
        float* __restrict o0 = out0 + x_lo;
        float* __restrict o1 = out0 + phase_plane + x_lo;
        const float* __restrict in = s;
        // Four pairs at a time: two loads, the even and odd lanes, two stores.
        int x = 0;
        for (; x + 4 <= n; x += 4) {
          const vec::v4 lo = vec::load(in + 2 * x), hi = vec::load(in + 2 * x + 4);
          vec::store(o0 + x, __builtin_shufflevector(lo, hi, 0, 2, 4, 6));
          vec::store(o1 + x, __builtin_shufflevector(lo, hi, 1, 3, 5, 7));
        }
        for (; x < n; x++) {
          o0[x] = in[2 * x];
          o1[x] = in[2 * x + 1];
        }
      } else {
        for (int px = 0; px < sw; px++) {
          float* out = out0 + phase_plane * px + x_lo;
          for (int x = 0; x < n; x++) out[x] = s[x * sw + px];
        }
      }
    }
  }
}

}  // namespace ncnn
