#include "util/image/jpeg_precheck.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace Pellucor {

namespace {

struct ErrorExit {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void leave(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->jump, 1); }

// Warnings (stray bytes, a premature end) are what the decoder reads past as well.
void quiet(j_common_ptr, int) {}

bool startsWithMarker(const unsigned char* bytes, std::size_t size) {
  return size == 0 || (size >= 2 && bytes[0] == 0xFF && bytes[1] != 0x00);
}

}  // namespace

bool looksLikeJpeg(const unsigned char* bytes, std::size_t size) {
  return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

JpegPrecheck precheckJpeg(const unsigned char* bytes, std::size_t size, std::uint64_t maxPixels) {
  // What is set after setjmp and read after the jump back must be volatile.
  volatile JpegPrecheck::Verdict verdict = JpegPrecheck::UNREADABLE;
  volatile std::uint64_t width = 0, height = 0;
  jpeg_decompress_struct info;
  ErrorExit error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = leave;
  error.manager.emit_message = quiet;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    // A fault while the scans are counted leaves the verdict to the decoder.
    return {verdict, width, height};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  if (width * height > maxPixels) {
    verdict = JpegPrecheck::TOO_LARGE;
  } else if (startsWithMarker(info.src->next_input_byte, info.src->bytes_in_buffer)) {
    // jpeg_read_header stops right after the first scan header.
    verdict = JpegPrecheck::NO_IMAGE_DATA;
  } else {
    verdict = JpegPrecheck::FITS;
    if (info.progressive_mode) {
      // Buffered mode reads scan by scan into the coefficients and produces no pixels.
      info.buffered_image = TRUE;
      jpeg_start_decompress(&info);
      for (;;) {
        const int reached = jpeg_consume_input(&info);
        if (reached == JPEG_REACHED_EOI || reached == JPEG_SUSPENDED) break;
        if (reached == JPEG_REACHED_SOS && info.input_scan_number > kMaxJpegScans) {
          verdict = JpegPrecheck::TOO_MANY_SCANS;
          break;
        }
      }
    }
  }
  jpeg_destroy_decompress(&info);
  return {verdict, width, height};
}

}  // namespace Pellucor
