// Read access to the visible-light picture of a display canvas in the video driver's memory:
// where a canvas's current NV12 buffer lies, and packed copies of a window of it.
// Driver style: 0 / -1 (or null) results, causes on the console.
#ifndef PELLUCOR_APP_YUV_UTIL_H_
#define PELLUCOR_APP_YUV_UTIL_H_

#include <cstdint>

// A canvas buffer's description and the window to copy out of it. The first 32 bytes are the
// driver's description block, copied as they come.
struct yuv_bd {
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint8_t reserved[20];
  uint8_t* y_addr;
  uint8_t* uv_addr;
  int crop_x;
  int crop_y;
  int crop_width;
  int crop_height;
  bool y_only;
};

class YuvPriv;

class YuvUtil {
 public:
  YuvUtil();
  ~YuvUtil();
  YuvUtil(const YuvUtil&) = delete;
  YuvUtil& operator=(const YuvUtil&) = delete;

  // Opens the driver, checks that it holds live YUV buffers, maps its DSP partition.
  int init();
  // Fills the driver-given fields of `bd` for the current buffer of `canvas`.
  int get_buffer_descriptor(int canvas, yuv_bd* bd);
  // A malloc'd packed NV12 copy of `bd`'s window (luma only with `y_only`); the caller frees
  // it. The window must lie inside the buffer.
  uint8_t* get_frame(yuv_bd* bd);

 private:
  YuvPriv* priv;
};

#endif  // PELLUCOR_APP_YUV_UTIL_H_
