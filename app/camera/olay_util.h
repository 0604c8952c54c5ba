// One on-screen overlay stream of the video driver: its colour table and index image inside
// the driver's overlay partition, which is mapped once for the whole process.
// Driver style: 0 / -1 results, causes on the console.
#ifndef PELLUCOR_APP_OLAY_UTIL_H_
#define PELLUCOR_APP_OLAY_UTIL_H_

#include <cstdint>

// One colour-table entry, in the driver's order.
struct osd_clut_s {
  uint8_t v;
  uint8_t u;
  uint8_t y;
  uint8_t alpha;  // 0 transparent, 255 opaque
};

class OlayPriv;

class OlayUtil {
 public:
  OlayUtil();
  // Switches the stream's overlay off.
  ~OlayUtil();
  OlayUtil(const OlayUtil&) = delete;
  OlayUtil& operator=(const OlayUtil&) = delete;

  // Opens the driver, maps the overlay partition (once per process), places the stream's
  // colour table and index image, and clears the colour table. Shows nothing yet.
  int init_stream(int streamId);
  int get_stream_size(int streamId, int& width, int& height);
  // Copies a whole width x height index image into place and has the driver show it.
  int update_overlay(unsigned char* image);
  // Loads the first `count` entries of the colour table (at most 256).
  int setup_clut(osd_clut_s* entries, int count);
  // 0, 1 or 2; anything else is ignored.
  void set_verbosity(int verbosity);

 private:
  OlayPriv* priv;
};

#endif  // PELLUCOR_APP_OLAY_UTIL_H_
