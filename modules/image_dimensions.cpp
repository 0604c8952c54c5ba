#include "image_dimensions.h"

#include <cctype>
#include <cstring>

namespace Pellucor {

namespace {

std::uint32_t bigEndian16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t bigEndian32(const unsigned char* p) { return (bigEndian16(p) << 16) | bigEndian16(p + 2); }
std::uint32_t littleEndian16(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}
std::uint32_t littleEndian24(const unsigned char* p) {
  return littleEndian16(p) | (std::uint32_t{p[2]} << 16);
}
std::uint32_t littleEndian32(const unsigned char* p) {
  return littleEndian16(p) | (littleEndian16(p + 2) << 16);
}

bool startsWith(const unsigned char* bytes, std::size_t size, const char* magic) {
  const std::size_t length = std::strlen(magic);
  return size >= length && std::memcmp(bytes, magic, length) == 0;
}

// The first chunk after the signature is IHDR, width then height.
bool png(const unsigned char* b, std::size_t n, ImageDimensions& d) {
  if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
  d.width = bigEndian32(b + 16);
  d.height = bigEndian32(b + 20);
  return true;
}

// The first start-of-frame segment, as the decoder takes it; its markers C0 to CF other than
// C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning).
bool jpeg(const unsigned char* b, std::size_t n, ImageDimensions& d) {
  std::size_t at = 2;
  while (at + 1 < n) {
    if (b[at] != 0xFF) return false;
    const unsigned char marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;                  // image end or scan before any frame
    if (at + 2 > n) return false;
    const std::size_t length = bigEndian16(b + at);
    if (length < 2) return false;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7 || at + 7 > n) return false;
      d.height = bigEndian16(b + at + 3);
      d.width = bigEndian16(b + at + 5);
      // A height of 0 is given later by a DNL segment, after the scan has begun.
      return d.height != 0;
    }
    at += length;
  }
  return false;
}

// Core (12-byte) headers hold 16-bit sizes, later ones signed 32-bit sizes; a negative
// height marks rows stored top-down.
bool bmp(const unsigned char* b, std::size_t n, ImageDimensions& d) {
  if (n < 26) return false;
  if (littleEndian32(b + 14) == 12) {
    d.width = littleEndian16(b + 18);
    d.height = littleEndian16(b + 20);
    return true;
  }
  const auto width = static_cast<std::int32_t>(littleEndian32(b + 18));
  const auto height = static_cast<std::int32_t>(littleEndian32(b + 22));
  d.width = width < 0 ? 0 - static_cast<std::int64_t>(width) : width;
  d.height = height < 0 ? 0 - static_cast<std::int64_t>(height) : height;
  return true;
}

// The first chunk of a RIFF WebP file: lossy, lossless or extended (with the canvas size).
bool webp(const unsigned char* b, std::size_t n, ImageDimensions& d) {
  if (n < 30 || std::memcmp(b + 8, "WEBP", 4) != 0) return false;
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return false;
    d.width = littleEndian16(b + 26) & 0x3FFF;
    d.height = littleEndian16(b + 28) & 0x3FFF;
    return true;
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    if (b[20] != 0x2F) return false;
    const std::uint32_t bits = littleEndian32(b + 21);
    d.width = (bits & 0x3FFF) + 1;
    d.height = ((bits >> 14) & 0x3FFF) + 1;
    return true;
  }
  if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    d.width = littleEndian24(b + 24) + std::uint64_t{1};
    d.height = littleEndian24(b + 27) + std::uint64_t{1};
    return true;
  }
  return false;
}

// "P1" to "P6", then width and height as decimal texts, between white space and comments
// that run from '#' to the end of the line.
bool anyMap(const unsigned char* b, std::size_t n, ImageDimensions& d) {
  std::size_t at = 2;
  std::uint64_t values[2];
  for (std::uint64_t& value : values) {
    while (at < n && (std::isspace(b[at]) || b[at] == '#')) {
      if (b[at] == '#') {
        while (at < n && b[at] != '\n' && b[at] != '\r') ++at;
      } else {
        ++at;
      }
    }
    if (at >= n || !std::isdigit(b[at])) return false;
    value = 0;
    for (; at < n && std::isdigit(b[at]); ++at) {
      // Any size past 2^32 is refused anyway; the cap keeps the arithmetic from wrapping.
      if (value > (std::uint64_t{1} << 32)) return false;
      value = value * 10 + static_cast<std::uint64_t>(b[at] - '0');
    }
  }
  d.width = values[0];
  d.height = values[1];
  return true;
}

}  // namespace

bool readImageDimensions(const unsigned char* bytes, std::size_t size, ImageDimensions& dimensions) {
  ImageDimensions read;
  bool known = false;
  if (startsWith(bytes, size, "\x89PNG\r\n\x1a\n")) {
    known = png(bytes, size, read);
  } else if (startsWith(bytes, size, "\xFF\xD8")) {
    known = jpeg(bytes, size, read);
  } else if (startsWith(bytes, size, "BM")) {
    known = bmp(bytes, size, read);
  } else if (startsWith(bytes, size, "RIFF")) {
    known = webp(bytes, size, read);
  } else if (size >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
    known = anyMap(bytes, size, read);
  }
  if (known) dimensions = read;
  return known;
}

}  // namespace Pellucor
