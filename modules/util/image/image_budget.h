// How large an image the SDK takes on. Every operation's working memory grows with the
// image it works on, so a bound on the image bounds them all; it lets the 48 and 50 MP
// photographs of current phones (8160 x 6120, 49939200 pixels) through.
#ifndef PELLUCOR_UTIL_IMAGE_BUDGET_H_
#define PELLUCOR_UTIL_IMAGE_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace Pellucor {

// The most pixels of a current image, and of a person crop cut for pose estimation.
constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;

// The largest image file read: 8 bytes a pixel of the budget, enough for an uncompressed
// image of 16-bit samples with alpha at the budget.
constexpr std::size_t kMaxImageFileBytes = static_cast<std::size_t>(kMaxImagePixels * 8);

inline bool withinImageBudget(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height <= kMaxImagePixels / width;
}

}  // namespace Pellucor

#endif  // PELLUCOR_UTIL_IMAGE_BUDGET_H_
