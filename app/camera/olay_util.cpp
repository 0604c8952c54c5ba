/*
 * Gives one overlay stream its share of the video driver's overlay partition. The first stream of
 * the process queries the partition and maps it into the file-level globals. Each OlayPriv then
 * opens the driver, checks that it is previewing or encoding, and works out its colour-table and
 * index-image offsets inside that shared mapping. It also builds the insert request that
 * update_overlay resends with every image. OlayUtil forwards each call to its OlayPriv;
 * init_stream must succeed before images or colour tables are written, and destruction switches
 * the stream's insert off.
 */
#include "olay_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "device_calls.h"
#include "device_paths.h"
#include "iav_driver.h"

namespace {

// The overlay partition as this process placed it. Mapped by the first stream that asks and
// never unmapped: every later stream of the process shares it.
bool mapped = false;
int overlay_size = 0;
uint8_t* overlay_addr = nullptr;
// Size of each of the five data areas, derived in map_overlay from the partition length.
int overlay_yuv_size = 0;
int buffer_num = 0;
// Written by every OlayUtil construction and read in init_stream to space the streams' colour
// tables.
int overlay_max_num = 0;

// 16 colour tables of 1024 bytes come first, then 5 equal data areas.
constexpr int kClutBytes = 256 * 4;
constexpr int kClutTables = 16;
constexpr int kClutRegionBytes = kClutTables * kClutBytes;
constexpr int kDataAreas = 5;

// Only the first call queries and maps; later calls return 0 at once and ignore `fd`.
int map_overlay(int fd) {
  if (mapped) return 0;
  memblock_query_s query;
  std::memset(&query, 0, sizeof(query));
  query.id = IAV_PART_OVERLAY;
  if (platform::device().ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &query) < 0) {
    perror("IAV_IOC_QUERY_MEMBLOCK");
    return -1;
  }
  if (query.length == 0) {
    puts("IAV_PART_OVERLAY is not allocated.");
    return -1;
  }
  overlay_size = static_cast<int>(query.length);
  void* address = platform::device().mmap(nullptr, static_cast<size_t>(overlay_size), PROT_WRITE, MAP_SHARED,
                                          fd, static_cast<off_t>(query.offset));
  if (address == MAP_FAILED) {
    perror("mmap (IAV_PART_OVERLAY)");
    return -1;
  }
  overlay_addr = static_cast<uint8_t*>(address);
  mapped = true;
  // Worked example: a 1,064,384-byte partition leaves (1,064,384 - 16,384) / 5 = 209,600 bytes per
  // data area.
  overlay_yuv_size = (overlay_size - kClutRegionBytes) / kDataAreas;
  buffer_num = 1;
  return 0;
}

}  // namespace

class OlayPriv {
 public:
  ~OlayPriv();

  int init_stream(int stream);
  int get_stream_size(int stream, int& w, int& h);
  int update_overlay(unsigned char* image);
  int setup_clut(osd_clut_s* entries, int count);
  void set_verbosity(int level);

 private:
  void clear_clut();

  int verbosity = 0;
  int fd = -1;
  int streamId = 0;
  int width = 0;
  int height = 0;
  uint8_t* data = nullptr;
  uint32_t clutOffset = 0;
  uint32_t dataOffset = 0;
  overlay_insert_s insert{};
};

OlayPriv::~OlayPriv() {
  if (verbosity != 0) printf("stopping overlay stream id %d\n", streamId);
  overlay_insert_s off;
  std::memset(&off, 0, sizeof(off));
  off.id = static_cast<uint32_t>(streamId);
  off.enable = 0;
  if (platform::device().ioctl(fd, IAV_IOC_SET_OVERLAY_INSERT, &off) < 0)
    perror("IAV_IOC_SET_OVERLAY_INSERT");
  // The descriptor is closed only after the insert has been switched off through it.
  if (fd >= 0) platform::device().close(fd);
}

int OlayPriv::init_stream(int stream) {
  streamId = stream;
  const std::string path = platform::videoDevice();
  fd = platform::device().open(path.c_str(), O_RDWR);
  if (fd < 0) {
    perror(path.c_str());
    return -1;
  }
  uint32_t state = 0;
  const int result = platform::device().ioctl(fd, IAV_IOC_GET_IAV_STATE, &state);
  if (result < 0 || (state != IAV_STATE_PREVIEW && state != IAV_STATE_ENCODING)) {
    if (result < 0) {
      perror("IAV_IOC_GET_IAV_STATE");
    } else {
      fprintf(stderr, "IAV must be in PREVIEW or ENCODE for text OSD.\n");
    }
    fprintf(stderr, "%s: failed encode status\n", "init_stream");
    return -1;
  }
  if (map_overlay(fd) < 0) {
    fprintf(stderr, "%s: failed map overlay\n", "init_stream");
    return -1;
  }
  if (get_stream_size(stream, width, height) < 0) {
    fprintf(stderr, "%s: failed get stream size\n", "init_stream");
    return -1;
  }
  // Streams 4 and 5 both land in data area 4. With 209,600-byte areas, stream 2 starts at 16,384 +
  // 2 * 209,600 = 435,584.
  const int area = stream == 5 ? 4 : stream;
  dataOffset = static_cast<uint32_t>(kClutRegionBytes + area * overlay_yuv_size * buffer_num);
  // A stream image that ran past the end of the partition would be written outside the
  // mapping by every update.
  if (static_cast<int64_t>(dataOffset) + static_cast<int64_t>(width) * height > overlay_size) {
    fprintf(stderr, "%s: stream image does not fit the overlay partition\n", "init_stream");
    return -1;
  }
  data = overlay_addr + dataOffset;
  // The table index is stream * overlay_max_num modulo 16. For example, if overlay_max_num were 4,
  // stream 2 would use table 8 at byte 8,192.
  clutOffset = static_cast<uint32_t>(((stream * overlay_max_num) % kClutTables) * kClutBytes);

  std::memset(&insert, 0, sizeof(insert));
  insert.id = static_cast<uint32_t>(stream);
  insert.enable = 3;
  // Only area 0 of the request is filled; pitch equals width because the index image is packed row
  // after row.
  overlay_area_s& first = insert.area[0];
  first.enable = 1;
  first.width = static_cast<uint16_t>(width);
  first.pitch = static_cast<uint16_t>(width);
  first.height = static_cast<uint16_t>(height);
  first.total_size = static_cast<uint32_t>(width * height);
  first.clut_offset = clutOffset;
  first.data_offset = dataOffset;

  // All 256 entries stay transparent until setup_clut loads real colours.
  clear_clut();
  return 0;
}

int OlayPriv::get_stream_size(int stream, int& w, int& h) {
  (void)stream;  // the stream is the one init_stream keeps
  stream_size_query_s query;
  std::memset(&query, 0, sizeof(query));
  // Asks for the stored streamId rather than the argument, so init_stream must have set it first.
  query.id = static_cast<uint32_t>(streamId);
  if (platform::device().ioctl(fd, IAV_IOC_GET_STREAM_SIZE, &query) < 0) return -1;
  w = static_cast<int>(query.width);
  h = static_cast<int>(query.height);
  return 0;
}

int OlayPriv::update_overlay(unsigned char* image) {
  if (data == nullptr || image == nullptr) return -1;  // the stream was never placed
  // `image` must hold width * height bytes; the insert request is resent each time so the driver
  // shows the new contents.
  std::memcpy(data, image, static_cast<size_t>(width) * static_cast<size_t>(height));
  if (platform::device().ioctl(fd, IAV_IOC_SET_OVERLAY_INSERT, &insert) < 0) return -1;
  return 0;
}

int OlayPriv::setup_clut(osd_clut_s* entries, int count) {
  // The unsigned cast makes negative counts fail here as well as counts above 256.
  if (static_cast<unsigned>(count) > 256) return -1;
  if (data == nullptr || (entries == nullptr && count > 0)) return -1;  // never placed
  std::memcpy(overlay_addr + clutOffset, entries, static_cast<size_t>(count) * sizeof(osd_clut_s));
  return 0;
}

void OlayPriv::clear_clut() {
  osd_clut_s* table = reinterpret_cast<osd_clut_s*>(overlay_addr + clutOffset);
  // The same entry as Overlay's transparent index 0, with alpha 0.
  for (int i = 0; i < 256; ++i) table[i] = osd_clut_s{0, 0, 128, 0};
}

void OlayPriv::set_verbosity(int level) {
  if (level >= 0 && level <= 2) verbosity = level;
}

// Sets the file-level overlay_max_num on each construction, before init_stream reads it.
OlayUtil::OlayUtil() : priv(new OlayPriv()) { overlay_max_num = MAX_NUM_OVERLAY_AREA; }

OlayUtil::~OlayUtil() { delete priv; }

int OlayUtil::init_stream(int streamId) { return priv->init_stream(streamId); }

int OlayUtil::get_stream_size(int streamId, int& width, int& height) {
  return priv->get_stream_size(streamId, width, height);
}

int OlayUtil::update_overlay(unsigned char* image) { return priv->update_overlay(image); }

int OlayUtil::setup_clut(osd_clut_s* entries, int count) { return priv->setup_clut(entries, count); }

void OlayUtil::set_verbosity(int verbosity) { priv->set_verbosity(verbosity); }
