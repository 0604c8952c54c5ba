// Holds the matrices OpenCV allocates on the calling thread to a pixel budget while a guard
// lives, so that a decoder that reads a frame size from its header is refused the frame
// before a byte of it is allocated: the size is the decoder's own reading of the header, so
// no second reading of it can disagree.
//
// A guard puts an allocator in front of OpenCV's default one for the whole process, once (and
// again if the application has set a default allocator of its own since); on threads without
// a guard, and within the budget, it hands every request on unchanged.
#ifndef PELLUCOR_FRAME_ALLOCATION_GUARD_H_
#define PELLUCOR_FRAME_ALLOCATION_GUARD_H_

#include <cstdint>

namespace Pellucor {

class FrameAllocationGuard {
 public:
  // A matrix of more than `maxPixels` elements a channel is refused with cv::Exception.
  explicit FrameAllocationGuard(std::uint64_t maxPixels);
  ~FrameAllocationGuard();

  FrameAllocationGuard(const FrameAllocationGuard&) = delete;
  FrameAllocationGuard& operator=(const FrameAllocationGuard&) = delete;

  // Whether a matrix was refused, and the rows and columns of the first one refused.
  bool refused() const { return refused_; }
  std::uint64_t refusedRows() const { return refusedRows_; }
  std::uint64_t refusedCols() const { return refusedCols_; }
  // The most elements a channel of any matrix let through had.
  std::uint64_t largestAdmitted() const { return largestAdmitted_; }

  // Called by the allocator for a matrix of `dims` sizes; false refuses it.
  bool admit(int dims, const int* sizes);

 private:
  const std::uint64_t maxPixels_;
  FrameAllocationGuard* const outer_;
  bool refused_ = false;
  std::uint64_t refusedRows_ = 0;
  std::uint64_t refusedCols_ = 0;
  std::uint64_t largestAdmitted_ = 0;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FRAME_ALLOCATION_GUARD_H_
