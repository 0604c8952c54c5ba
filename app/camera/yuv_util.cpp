/*
 * Maps the video driver's DSP memory partition read-only, then reports where a canvas's current
 * luma and chroma planes sit in it and hands out packed copies of a window of those planes.
 * YuvUtil forwards each call to a YuvPriv it owns, which holds the driver descriptor and the
 * mapping. init must succeed before the other calls, because get_buffer_descriptor adds driver
 * offsets to the mapping's base. The destructor undoes as much of init as was done.
 */
#include "yuv_util.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_calls.h"
#include "device_paths.h"
#include "iav_driver.h"

// The memcpy in get_buffer_descriptor fills exactly the bytes before y_addr, so yuv_bd must keep
// 32 bytes there.
static_assert(offsetof(yuv_bd, y_addr) == 32, "the description block is 32 bytes");

class YuvPriv {
 public:
  ~YuvPriv();

  int init();
  int get_buffer_descriptor(int canvas, yuv_bd* bd);
  uint8_t* get_frame(yuv_bd* bd);

 private:
  int check_state();
  int map_dsp_buffer();
  void unmap_dsp_buffer();

  int fd = -1;
  uint8_t* base = nullptr;
  uint32_t length = 0;
  bool mapped = false;
};

// Unmaps before closing; unmap_dsp_buffer returns at once when init never mapped.
YuvPriv::~YuvPriv() {
  unmap_dsp_buffer();
  if (fd >= 0) platform::device().close(fd);
}

// On a failure after the open, fd stays open until the destructor closes it.
int YuvPriv::init() {
  const std::string path = platform::videoDevice();
  fd = platform::device().open(path.c_str(), O_RDWR);
  if (fd < 0) {
    perror(path.c_str());
    return -1;
  }
  if (check_state() < 0) return -1;
  return map_dsp_buffer();
}

// Only these three states mean the driver has YUV buffers to read.
int YuvPriv::check_state() {
  uint32_t state = 0;
  if (platform::device().ioctl(fd, IAV_IOC_GET_IAV_STATE, &state) < 0) {
    perror("IAV_IOC_GET_IAV_STATE");
    return -1;
  }
  if (state != IAV_STATE_PREVIEW && state != IAV_STATE_ENCODING && state != IAV_STATE_DECODING) {
    puts("IAV is not in preview / encoding /decoding state, cannot get yuv buf!");
    return -1;
  }
  return 0;
}

// The mapping is shared, so reads see the driver's later writes; length is kept for munmap.
int YuvPriv::map_dsp_buffer() {
  memblock_query_s query;
  std::memset(&query, 0, sizeof(query));
  query.id = IAV_PART_DSP;
  if (platform::device().ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &query) < 0) {
    perror("IAV_IOC_QUERY_MEMBLOCK");
    return -1;
  }
  length = static_cast<uint32_t>(query.length);
  void* address =
      platform::device().mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(query.offset));
  if (address == MAP_FAILED) {
    perror("mmap IAV_PART_DSP failed\n");
    return -1;
  }
  base = static_cast<uint8_t*>(address);
  mapped = true;
  return 0;
}

void YuvPriv::unmap_dsp_buffer() {
  if (!mapped) return;
  platform::device().munmap(base, length);
  base = nullptr;
  mapped = false;
}

int YuvPriv::get_buffer_descriptor(int canvas, yuv_bd* bd) {
  desc_query_s query;
  std::memset(&query, 0, sizeof(query));
  query.qid = IAV_DESC_CANVAS;
  // Low eight bits of the canvas, doubled: canvas 1 gives 2, and 257 also gives 2.
  query.canvas_id = static_cast<uint16_t>((canvas & 0xFF) << 1);
  if (platform::device().ioctl(fd, IAV_IOC_QUERY_DESC, &query) < 0) {
    // A signal can interrupt the ioctl; that failure is returned without a message.
    if (errno != EINTR) perror("IAV_IOC_QUERY_DESC");
    return -1;
  }
  // A zero offset means the canvas has no current buffer; the caller tries again later.
  if (query.y_addr_offset == 0 || query.uv_addr_offset == 0) {
    puts("YUV buffer address is NULL! Skip to next!");
    return -1;
  }
  // Width, height, pitch and the reserved bytes come straight from the driver; the two offsets are
  // then made into pointers in the mapping.
  std::memcpy(bd, &query.width, 32);
  bd->y_addr = base + query.y_addr_offset;
  bd->uv_addr = base + query.uv_addr_offset;
  return 0;
}

uint8_t* YuvPriv::get_frame(yuv_bd* bd) {
  if (bd->crop_width <= 0 || bd->crop_height <= 0 || bd->crop_x < 0 || bd->crop_y < 0) return nullptr;
  const int lumaBytes = bd->crop_width * bd->crop_height;
  // A 64x32 window gives 2048 luma bytes, and with NV12's half-size chroma plane 3072 in all.
  const int size = bd->y_only ? lumaBytes : (lumaBytes * 3) >> 1;
  uint8_t* frame = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (frame == nullptr) return nullptr;
  const size_t rowBytes = static_cast<size_t>(bd->crop_width);
  uint8_t* out = frame;
  // Each row starts pitch bytes after the last, so the padding past the window is skipped.
  for (int r = bd->crop_y; r < bd->crop_y + bd->crop_height; ++r) {
    std::memcpy(out, bd->y_addr + static_cast<size_t>(r) * bd->pitch + bd->crop_x, rowBytes);
    out += rowBytes;
  }
  if (bd->y_only) return frame;
  // Chroma has half the rows, each as wide in bytes as a luma row: crop_y 10 and height 32 copy
  // chroma rows 5 to 20.
  const int firstChromaRow = bd->crop_y / 2;
  for (int r = firstChromaRow; r < firstChromaRow + bd->crop_height / 2; ++r) {
    std::memcpy(out, bd->uv_addr + static_cast<size_t>(r) * bd->pitch + bd->crop_x, rowBytes);
    out += rowBytes;
  }
  return frame;
}

// Copying is deleted, so the one YuvUtil deletes priv exactly once.
YuvUtil::YuvUtil() : priv(new YuvPriv()) {}

YuvUtil::~YuvUtil() { delete priv; }

int YuvUtil::init() { return priv->init(); }

int YuvUtil::get_buffer_descriptor(int canvas, yuv_bd* bd) { return priv->get_buffer_descriptor(canvas, bd); }

uint8_t* YuvUtil::get_frame(yuv_bd* bd) { return priv->get_frame(bd); }
