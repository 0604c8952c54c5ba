// Conversions from interleaved 8-bit pixels to planar float Mats, the
// fixed-point bilinear resize that precedes them, and per-channel
// normalisation.

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/kernels.h"
#include "mat.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ncnn {

namespace {

// Gives the bytes per pixel of a format; 0 marks an unknown format, which validConversion rejects.
int channelsOf(int format) {
  switch (format) {
    case Mat::PIXEL_RGB:
    case Mat::PIXEL_BGR:
      return 3;
    case Mat::PIXEL_GRAY:
      return 1;
    case Mat::PIXEL_RGBA:
    case Mat::PIXEL_BGRA:
      return 4;
    default:
      return 0;
  }
}

// Luma with integer weights summing to 256; (r, g, b) in that role order.
inline float gray(int r, int g, int b) { return static_cast<float>((77 * r + 150 * g + 29 * b) >> 8); }

bool validConversion(int from, int to) {
  if (channelsOf(from) == 0) return false;
  // A target of 0 means no conversion, keeping the source format.
  if (to == 0 || to == from) return true;
  switch (from) {
    case Mat::PIXEL_RGB:
    case Mat::PIXEL_BGR:
      return to == Mat::PIXEL_RGB || to == Mat::PIXEL_BGR || to == Mat::PIXEL_GRAY;
    case Mat::PIXEL_GRAY:
      return to == Mat::PIXEL_RGB || to == Mat::PIXEL_BGR;
    // Besides keeping their own format, four-channel sources can only become three or one channel,
    // dropping the fourth byte.
    case Mat::PIXEL_RGBA:
    case Mat::PIXEL_BGRA:
      return to == Mat::PIXEL_RGB || to == Mat::PIXEL_BGR || to == Mat::PIXEL_GRAY;
    default:
      return false;
  }
}

// Fixed-point bilinear resize of an interleaved image with `channels`
// channels per pixel. Weights are 11-bit; the result is biased slightly low
// by the truncating shifts, which is the rounding these networks expect.
void resizeBilinear(const unsigned char* src, int w, int h, int stride, int channels, unsigned char* dst,
                    int tw, int th) {
  auto coefficients = [](int in, int out, std::vector<int>* index, std::vector<int16_t>* w0,
                         std::vector<int16_t>* w1) {
    // Each output position maps to the source through pixel centres. For in 4 and out 2 the scale
    // is 2, so output 0 samples at 0.5, giving index 0 and fraction 0.5.
    const double scale = static_cast<double>(in) / out;
    index->resize(static_cast<size_t>(out));
    w0->resize(static_cast<size_t>(out));
    w1->resize(static_cast<size_t>(out));
    for (int o = 0; o < out; o++) {
      float f = static_cast<float>((o + 0.5) * scale - 0.5);
      int s = static_cast<int>(std::floor(f));
      f -= static_cast<float>(s);
      // Positions left of the first pixel clamp to it with no blending.
      if (s < 0) {
        s = 0;
        f = 0.f;
      }
      // At or past the last pixel, the pair becomes the last two pixels with all weight on the
      // second, so sx+1 stays in range. A one-pixel input uses index 0 with weight 0 on the
      // neighbour.
      if (s >= in - 1) {
        s = in >= 2 ? in - 2 : 0;
        f = in >= 2 ? 1.f : 0.f;
      }
      (*index)[static_cast<size_t>(o)] = s;
      (*w0)[static_cast<size_t>(o)] = static_cast<int16_t>(std::lround((1.f - f) * 2048.f));
      (*w1)[static_cast<size_t>(o)] = static_cast<int16_t>(std::lround(f * 2048.f));
    }
  };
  std::vector<int> xs, ys;
  std::vector<int16_t> a0, a1, b0, b1;
  coefficients(w, tw, &xs, &a0, &a1);
  coefficients(h, th, &ys, &b0, &b1);

  const size_t row_len = static_cast<size_t>(tw) * channels;
  std::vector<int> upper(row_len), lower(row_len);
  auto horizontal = [&](int sy, std::vector<int>& out) {
    const unsigned char* row = src + static_cast<size_t>(sy) * stride;
    for (int x = 0; x < tw; x++) {
      const int sx = xs[static_cast<size_t>(x)];
      const int sx1 = sx + 1 < w ? sx + 1 : sx;
      for (int k = 0; k < channels; k++) {
        int v = row[sx * channels + k] * a0[static_cast<size_t>(x)] +
                row[sx1 * channels + k] * a1[static_cast<size_t>(x)];
        // The two products sum to at most 255*2048. Shifting by 4 leaves at most 32640, so
        // multiplying by a vertical weight of up to 2048 stays within int.
        out[static_cast<size_t>(x) * channels + k] = v >> 4;
      }
    }
  };
  // Each row buffer remembers which source row it holds, so consecutive output rows that share
  // source rows reuse it instead of recomputing it.
  int upper_row = -1, lower_row = -1;
  for (int y = 0; y < th; y++) {
    const int sy = ys[static_cast<size_t>(y)];
    const int sy1 = sy + 1 < h ? sy + 1 : sy;
    if (upper_row != sy) {
      // When the window moves down by one source row, the old lower row becomes the new upper row
      // by swapping buffers.
      if (lower_row == sy)
        std::swap(upper, lower), std::swap(upper_row, lower_row);
      else
        horizontal(sy, upper), upper_row = sy;
    }
    if (lower_row != sy1) horizontal(sy1, lower), lower_row = sy1;
    const int wb0 = b0[static_cast<size_t>(y)], wb1 = b1[static_cast<size_t>(y)];
    unsigned char* out = dst + static_cast<size_t>(y) * row_len;
    for (size_t i = 0; i < row_len; i++) {
      // The shifts of 4, 16 and 2 together remove the 22 bits of the two 11-bit weights. A pixel
      // of 255 at full weight gives 32640, then 1020, then (1020+2)>>2 = 255.
      int v = (((wb0 * upper[i]) >> 16) + ((wb1 * lower[i]) >> 16) + 2) >> 2;
      out[i] = static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

#if defined(__aarch64__)
// Sixteen bytes as floats.
inline void store16(float* d, uint8x16_t b) {
  // Widens the bytes to 16 and then 32 bits before converting them, writing four floats per store.
  const uint16x8_t lo = vmovl_u8(vget_low_u8(b)), hi = vmovl_u8(vget_high_u8(b));
  vst1q_f32(d, vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo))));
  vst1q_f32(d + 4, vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo))));
  vst1q_f32(d + 8, vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi))));
  vst1q_f32(d + 12, vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi))));
}
#endif

// The leading pixels of a row that a vector path converts, returning how
// many it did: byte k of each pixel goes to plane to[k]. Only one- and
// three-byte pixels that keep every byte have one.
inline int vectorPixels(const unsigned char* row, int w, int channels, float* const* to) {
#if defined(__aarch64__)
  int x = 0;
  if (channels == 3) {
    for (; x + 16 <= w; x += 16) {
      // vld3q_u8 de-interleaves 16 three-byte pixels, so each byte position lands in its own
      // register.
      const uint8x16x3_t v = vld3q_u8(row + 3 * x);
      store16(to[0] + x, v.val[0]);
      store16(to[1] + x, v.val[1]);
      store16(to[2] + x, v.val[2]);
    }
  } else if (channels == 1) {
    for (; x + 16 <= w; x += 16) store16(to[0] + x, vld1q_u8(row + x));
  }
  // The remainder of fewer than 16 pixels, and every pixel off aarch64, is left to the scalar
  // loop.
  return x;
#else
  (void)row;
  (void)w;
  (void)channels;
  (void)to;
  return 0;
#endif
}

}  // namespace

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h) {
  // Assumes tightly packed rows: stride is width times bytes per pixel, and an unknown format
  // gives 0, which validConversion then rejects.
  return from_pixels(pixels, type, w, h, w * channelsOf(type & PIXEL_FORMAT_MASK));
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, int stride) {
  const int from = type & PIXEL_FORMAT_MASK;
  // The requested target format sits above PIXEL_CONVERT_SHIFT in type, and the source format sits
  // in the low bits.
  const int to = (type >> PIXEL_CONVERT_SHIFT) & PIXEL_FORMAT_MASK;
  const int in_channels = channelsOf(from);
  // The row stride must cover at least w pixels. The product is taken in long long so large widths
  // do not overflow int.
  if (pixels == nullptr || w <= 0 || h <= 0 || !validConversion(from, to) ||
      static_cast<long long>(stride) < static_cast<long long>(w) * in_channels)
    return Mat();
  const int target = to == 0 ? from : to;
  const int out_channels = target == from ? in_channels : channelsOf(target);
  Mat m(w, h, out_channels);
  float* planes[4];
  // Planes are cstep floats apart, and each row of w floats starts at y*w within its plane.
  for (int q = 0; q < out_channels; q++) planes[q] = static_cast<float*>(m.data) + m.cstep * q;
  // Byte positions of the red and blue roles in the source pixel.
  const bool red_first = from == PIXEL_RGB || from == PIXEL_RGBA;
  // swap is true only for three- or four-channel sources whose target reverses red and blue.
  const bool swap = (from == PIXEL_RGB || from == PIXEL_RGBA)
                        ? target == PIXEL_BGR
                        : ((from == PIXEL_BGR || from == PIXEL_BGRA) && target == PIXEL_RGB);
  // Where every byte of a pixel goes to a plane of its own, in order or
  // reversed, the leading pixels of each row take a vector path.
  const bool bytewise =
      (in_channels == 3 && (target == from || swap)) || (in_channels == 1 && out_channels == 1);
  float* byte_planes[3] = {planes[0], nullptr, nullptr};
  if (in_channels == 3) {
    // Reversing the plane order for a swapped conversion lets the vector path turn BGR into RGB by
    // writing byte 0 to plane 2.
    byte_planes[0] = planes[swap ? 2 : 0];
    byte_planes[1] = planes[1];
    byte_planes[2] = planes[swap ? 0 : 2];
  }
  for (int y = 0; y < h; y++) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * stride;
    const size_t o = static_cast<size_t>(y) * w;
    float* row_planes[3] = {};
    for (int k = 0; k < (bytewise ? in_channels : 0); k++) row_planes[k] = byte_planes[k] + o;
    // The scalar loop starts where the vector path stopped, or at 0 when the pixels are not
    // converted bytewise.
    for (int x = bytewise ? vectorPixels(row, w, in_channels, row_planes) : 0; x < w; x++) {
      const unsigned char* p = row + static_cast<size_t>(x) * in_channels;
      if (in_channels == 1) {
        // A gray source is copied into every output plane, which also handles gray to RGB or BGR.
        for (int q = 0; q < out_channels; q++) planes[q][o + x] = p[0];
      } else if (target == PIXEL_GRAY) {
        // The luma weights apply to the red, green and blue roles, so a BGR source passes its
        // bytes in reverse.
        planes[0][o + x] = red_first ? gray(p[0], p[1], p[2]) : gray(p[2], p[1], p[0]);
      } else if (target == from) {
        for (int q = 0; q < in_channels; q++) planes[q][o + x] = p[q];
      } else if (swap) {
        planes[0][o + x] = p[2];
        planes[1][o + x] = p[1];
        planes[2][o + x] = p[0];
      } else {  // four to three channels, same order
        planes[0][o + x] = p[0];
        planes[1][o + x] = p[1];
        planes[2][o + x] = p[2];
      }
    }
  }
  return m;
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_w, int target_h) {
  return from_pixels_resize(pixels, type, w, h, w * channelsOf(type & PIXEL_FORMAT_MASK), target_w, target_h);
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_w,
                            int target_h) {
  // When the size is unchanged, the resize is skipped entirely.
  if (target_w == w && target_h == h) return from_pixels(pixels, type, w, h, stride);
  const int from = type & PIXEL_FORMAT_MASK;
  const int to = (type >> PIXEL_CONVERT_SHIFT) & PIXEL_FORMAT_MASK;
  const int channels = channelsOf(from);
  if (pixels == nullptr || w <= 0 || h <= 0 || target_w <= 0 || target_h <= 0 || !validConversion(from, to) ||
      static_cast<long long>(stride) < static_cast<long long>(w) * channels)
    return Mat();
  // The resize runs on the source format's channels, and the format conversion happens afterwards
  // on the resized copy.
  std::vector<unsigned char> resized(static_cast<size_t>(target_w) * target_h * channels);
  resizeBilinear(pixels, w, h, stride, channels, resized.data(), target_w, target_h);
  return from_pixels(resized.data(), type, target_w, target_h, target_w * channels);
}

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
  // Nothing is done when the Mat is empty or neither array is given. Any array that is given is
  // read once per channel and so must hold c values.
  if (data == nullptr || (mean_vals == nullptr && norm_vals == nullptr)) return;
  const size_t plane = static_cast<size_t>(w) * h;
  const kernels::Isa& isa = kernels::isa();
  for (int q = 0; q < c; q++) {
    float* p = static_cast<float*>(data) + cstep * q;
    if (mean_vals && norm_vals) {
      // Fused so that the result matches x * norm - mean * norm rounded once.
      isa.scale_shift(p, plane, norm_vals[q], -mean_vals[q] * norm_vals[q]);
    } else if (mean_vals) {
      const float mean = mean_vals[q];
      for (size_t i = 0; i < plane; i++) p[i] -= mean;
    } else {
      const float norm = norm_vals[q];
      for (size_t i = 0; i < plane; i++) p[i] *= norm;
    }
  }
}

}  // namespace ncnn
