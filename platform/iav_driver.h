// The camera video driver's requests and records, as the driver's own header describes them:
// little-endian, fixed byte offsets. The caller clears a record before filling it.
#ifndef PELLUCOR_PLATFORM_IAV_DRIVER_H_
#define PELLUCOR_PLATFORM_IAV_DRIVER_H_

#include <cstddef>
#include <cstdint>

constexpr unsigned long IAV_IOC_GET_IAV_STATE = 0x80045600UL;
constexpr unsigned long IAV_IOC_QUERY_MEMBLOCK = 0xC0085618UL;
constexpr unsigned long IAV_IOC_QUERY_DESC = 0xC0085617UL;
constexpr unsigned long IAV_IOC_GET_STREAM_SIZE = 0xC0085630UL;
constexpr unsigned long IAV_IOC_SET_OVERLAY_INSERT = 0x40085635UL;

// Driver states.
constexpr uint32_t IAV_STATE_IDLE = 0;
constexpr uint32_t IAV_STATE_PREVIEW = 1;
constexpr uint32_t IAV_STATE_ENCODING = 2;
constexpr uint32_t IAV_STATE_STILL_CAPTURE = 3;
constexpr uint32_t IAV_STATE_DECODING = 4;

// Memory partitions.
constexpr uint32_t IAV_PART_DSP = 0;
constexpr uint32_t IAV_PART_OVERLAY = 4;

// Description kinds.
constexpr uint32_t IAV_DESC_CANVAS = 6;

constexpr int MAX_NUM_OVERLAY_AREA = 10;

struct memblock_query_s {
  uint8_t reserved0[8];
  uint32_t id;
  uint8_t reserved1[4];
  uint64_t offset;
  uint64_t length;
  uint8_t reserved2[560];
};

// The 32 bytes from `width` on are the canvas buffer's description block.
struct desc_query_s {
  uint32_t qid;
  uint8_t reserved0[4];
  uint16_t canvas_id;  // the canvas number shifted left by one
  uint8_t reserved1[6];
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint8_t block_rest[20];
  uint64_t y_addr_offset;
  uint64_t uv_addr_offset;
  uint8_t reserved2[624];
};

struct stream_size_query_s {
  uint32_t id;
  uint8_t reserved0[16];
  uint32_t width;
  uint32_t height;
  uint8_t reserved1[36];
};

struct overlay_area_s {
  uint16_t enable;
  uint16_t reserved0;
  uint16_t reserved1;
  uint16_t width;
  uint16_t pitch;
  uint16_t height;
  uint32_t total_size;
  uint64_t clut_offset;  // from the start of the overlay partition
  uint64_t data_offset;  // from the start of the overlay partition
};

struct overlay_insert_s {
  uint32_t id;
  uint8_t enable;  // 3 shows the stream's overlay, 0 stops it
  uint8_t reserved[3];
  overlay_area_s area[MAX_NUM_OVERLAY_AREA];
};

static_assert(sizeof(memblock_query_s) == 592, "memblock_query_s layout");
static_assert(offsetof(memblock_query_s, id) == 8 && offsetof(memblock_query_s, offset) == 16 &&
                  offsetof(memblock_query_s, length) == 24,
              "memblock_query_s layout");
static_assert(sizeof(desc_query_s) == 688, "desc_query_s layout");
static_assert(offsetof(desc_query_s, canvas_id) == 8 && offsetof(desc_query_s, width) == 16 &&
                  offsetof(desc_query_s, y_addr_offset) == 48 && offsetof(desc_query_s, uv_addr_offset) == 56,
              "desc_query_s layout");
static_assert(sizeof(stream_size_query_s) == 64 && offsetof(stream_size_query_s, width) == 20 &&
                  offsetof(stream_size_query_s, height) == 24,
              "stream_size_query_s layout");
static_assert(sizeof(overlay_area_s) == 32 && offsetof(overlay_area_s, width) == 6 &&
                  offsetof(overlay_area_s, total_size) == 12 && offsetof(overlay_area_s, clut_offset) == 16 &&
                  offsetof(overlay_area_s, data_offset) == 24,
              "overlay_area_s layout");
static_assert(sizeof(overlay_insert_s) == 328 && offsetof(overlay_insert_s, enable) == 4 &&
                  offsetof(overlay_insert_s, area) == 8,
              "overlay_insert_s layout");

#endif  // PELLUCOR_PLATFORM_IAV_DRIVER_H_
