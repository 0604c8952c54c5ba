// A float32 tensor of one to three dimensions (w, h, c).
//
// Copies share their storage (reference counted); clone() makes a deep copy.
// Channels are padded so that every channel starts on a 16-byte boundary
// (larger planes are padded further, see alignedChannelStep in mat.cpp):
// channel q begins at (float*)data + q * cstep.

#ifndef PELLUCOR_NN_MAT_H_
#define PELLUCOR_NN_MAT_H_

#include <cstddef>
#include <memory>

namespace ncnn {

class Mat {
 public:
  Mat();
  explicit Mat(int w);
  Mat(int w, int h);
  Mat(int w, int h, int c);

  Mat(const Mat&) = default;
  Mat(Mat&&) noexcept = default;
  Mat& operator=(const Mat&) = default;
  Mat& operator=(Mat&&) noexcept = default;
  ~Mat() = default;

  // (Re)allocates unless the shape already matches and the storage is not shared.
  void create(int w);
  void create(int w, int h);
  void create(int w, int h, int c);
  void release();

  bool empty() const { return data == nullptr || total() == 0; }
  size_t total() const { return cstep * static_cast<size_t>(c); }

  Mat clone() const;
  void fill(float v);

  // Views with the same element order; a 3-D source whose channels carry
  // padding is compacted into a fresh buffer first.
  Mat reshape(int w) const;
  Mat reshape(int w, int h) const;
  Mat reshape(int w, int h, int c) const;

  // 2-D view of one channel; shares the storage.
  Mat channel(int q);
  const Mat channel(int q) const;

  float* row(int y) { return static_cast<float*>(data) + static_cast<size_t>(w) * y; }
  const float* row(int y) const { return static_cast<const float*>(data) + static_cast<size_t>(w) * y; }

  operator float*() { return static_cast<float*>(data); }
  operator const float*() const { return static_cast<const float*>(data); }
  float& operator[](size_t i) { return static_cast<float*>(data)[i]; }
  const float& operator[](size_t i) const { return static_cast<const float*>(data)[i]; }

  enum PixelType {
    PIXEL_CONVERT_SHIFT = 16,
    PIXEL_FORMAT_MASK = 0x0000ffff,
    PIXEL_CONVERT_MASK = 0xffff0000,

    PIXEL_RGB = 1,
    PIXEL_BGR = 2,
    PIXEL_GRAY = 3,
    PIXEL_RGBA = 4,
    PIXEL_BGRA = 5,

    PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_RGB2GRAY = PIXEL_RGB | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_BGR2GRAY = PIXEL_BGR | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2RGB = PIXEL_GRAY | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_GRAY2BGR = PIXEL_GRAY | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2RGB = PIXEL_RGBA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2BGR = PIXEL_RGBA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_RGBA2GRAY = PIXEL_RGBA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2RGB = PIXEL_BGRA | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2BGR = PIXEL_BGRA | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    PIXEL_BGRA2GRAY = PIXEL_BGRA | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
  };

  // Interleaved 8-bit pixels to a planar float Mat of the target format's
  // channel count. Rows are `stride` bytes apart (w * input channels if
  // omitted). An unsupported type or bad size gives an empty Mat.
  static Mat from_pixels(const unsigned char* pixels, int type, int w, int h);
  static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, int stride);
  // As from_pixels, resized bilinearly to target_w x target_h first.
  static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_w,
                                int target_h);
  static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_w,
                                int target_h);

  // Per channel: v = (v - mean[q]) * norm[q]. Either array may be null.
  void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

  int dims = 0;
  int w = 0;
  int h = 0;
  int c = 0;
  size_t cstep = 0;
  void* data = nullptr;

 private:
  friend struct MatStorage;
  // Keeps the buffer alive; null for an empty Mat. Views share it.
  std::shared_ptr<float> storage_;
};

}  // namespace ncnn

#endif  // PELLUCOR_NN_MAT_H_
