/*
 * Splits one padded plane into sw * sh phase planes. Phase (px, py) holds the padded positions (x
 * * sw + px, y * sh + py). Each phase is phase_w x phase_h, and the phases are stored
 * consecutively in the order py * sw + px. dst must hold sw * sh * phase_w * phase_h floats.
 */
#include "layers/phase_split.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ncnn {

void splitIntoPhases(const float* src, int w, int h, int sw, int sh, int pad_left, int pad_top, float pad_value,
                     int phase_w, int phase_h, float* dst) {
  const size_t phase_plane = static_cast<size_t>(phase_w) * phase_h;
  const int padded_row = phase_w * sw;
  // The scratch row is needed only when sw > 1. With sw == 1 the padded row is built directly in
  // dst.
  std::vector<float> row(sw > 1 ? static_cast<size_t>(padded_row) : 0);
  for (int py = 0; py < sh; py++) {
    for (int y = 0; y < phase_h; y++) {
      // For example, sh = 2, py = 1, y = 3 and pad_top = 1 give source row iy = 6.
      const int iy = y * sh + py - pad_top;
      float* out0 = dst + phase_plane * (static_cast<size_t>(py) * sw) + static_cast<size_t>(y) * phase_w;
      if (iy < 0 || iy >= h) {
        // A row that falls outside the input becomes pad_value in every horizontal phase.
        for (int px = 0; px < sw; px++) std::fill(out0 + phase_plane * px, out0 + phase_plane * px + phase_w, pad_value);
        continue;
      }
      // The padded source row, laid out contiguously first.
      float* line = sw > 1 ? row.data() : out0;
      const int left = std::min(pad_left, padded_row);
      // The pads and the copy are clipped to padded_row. For example, padded_row 10, pad_left 3
      // and w 9 copy 7 values, leave no right pad, and drop the last 2 source columns.
      const int count = std::max(0, std::min(w, padded_row - pad_left));
      std::fill(line, line + left, pad_value);
      std::memcpy(line + left, src + static_cast<size_t>(iy) * w, static_cast<size_t>(count) * sizeof(float));
      std::fill(line + left + count, line + padded_row, pad_value);
      if (sw == 2) {
        float* out1 = out0 + phase_plane;
        for (int x = 0; x < phase_w; x++) {
          // With sw == 2, even padded columns go to phase 0 and odd ones to phase 1.
          out0[x] = line[2 * x];
          out1[x] = line[2 * x + 1];
        }
      } else if (sw > 2) {
        for (int px = 0; px < sw; px++)
          for (int x = 0; x < phase_w; x++) out0[phase_plane * px + x] = line[x * sw + px];
      }
    }
  }
}

}  // namespace ncnn
