// The width and height an encoded image declares, read from its header alone, so that an
// image too large to hold is refused before a decoder allocates it. Formats: PNG, JPEG, BMP,
// WebP and the portable any-map forms P1 to P6.
#ifndef PELLUCOR_IMAGE_DIMENSIONS_H_
#define PELLUCOR_IMAGE_DIMENSIONS_H_

#include <cstddef>
#include <cstdint>

namespace Pellucor {

struct ImageDimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// False when the bytes are none of the formats above or their header is cut short or does
// not state a size (a JPEG whose height comes after its first scan).
bool readImageDimensions(const unsigned char* bytes, std::size_t size, ImageDimensions& dimensions);

}  // namespace Pellucor

#endif  // PELLUCOR_IMAGE_DIMENSIONS_H_
