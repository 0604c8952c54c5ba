#include "util/image/frame_allocation_guard.h"

#include <mutex>

#include <opencv2/core.hpp>

namespace Pellucor {

namespace {

thread_local FrameAllocationGuard* activeGuard = nullptr;

// Matrices that this allocator lets through are made by the allocator it was put in front
// of, and record that one as theirs, so they are freed by it whatever becomes of this one.
class GuardedAllocator final : public cv::MatAllocator {
 public:
  explicit GuardedAllocator(cv::MatAllocator* inner) : inner_(inner) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    // Matrices over memory their caller holds cost nothing.
    if (data == nullptr && activeGuard != nullptr && !activeGuard->admit(dims, sizes)) {
      CV_Error(cv::Error::StsNoMem, "image over the pixel budget");
    }
    return inner_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return inner_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { inner_->deallocate(data); }
  void map(cv::UMatData* data, cv::AccessFlag flags) const override { inner_->map(data, flags); }
  void unmap(cv::UMatData* data) const override { inner_->unmap(data); }
  void download(cv::UMatData* data, void* dst, int dims, const std::size_t sz[], const std::size_t srcofs[],
                const std::size_t srcstep[], const std::size_t dststep[]) const override {
    inner_->download(data, dst, dims, sz, srcofs, srcstep, dststep);
  }
  void upload(cv::UMatData* data, const void* src, int dims, const std::size_t sz[],
              const std::size_t dstofs[], const std::size_t dststep[],
              const std::size_t srcstep[]) const override {
    inner_->upload(data, src, dims, sz, dstofs, dststep, srcstep);
  }
  void copy(cv::UMatData* srcdata, cv::UMatData* dstdata, int dims, const std::size_t sz[],
            const std::size_t srcofs[], const std::size_t srcstep[], const std::size_t dstofs[],
            const std::size_t dststep[], bool sync) const override {
    inner_->copy(srcdata, dstdata, dims, sz, srcofs, srcstep, dstofs, dststep, sync);
  }
  cv::BufferPoolController* getBufferPoolController(const char* id) const override {
    return inner_->getBufferPoolController(id);
  }

 private:
  cv::MatAllocator* const inner_;
};

// Put in front of the default allocator once, and again should the application have made
// another one the default since. Never freed: matrices made while one is the default may
// outlive any owner.
void installGuardedAllocator() {
  static std::mutex installing;
  const std::lock_guard<std::mutex> lock(installing);
  cv::MatAllocator* current = cv::Mat::getDefaultAllocator();
  if (dynamic_cast<GuardedAllocator*>(current) == nullptr)
    cv::Mat::setDefaultAllocator(new GuardedAllocator(current));
}

}  // namespace

FrameAllocationGuard::FrameAllocationGuard(std::uint64_t maxPixels)
    : maxPixels_(maxPixels), outer_(activeGuard) {
  installGuardedAllocator();
  activeGuard = this;
}

FrameAllocationGuard::~FrameAllocationGuard() { activeGuard = outer_; }

bool FrameAllocationGuard::admit(int dims, const int* sizes) {
  std::uint64_t pixels = 1;
  bool over = false;
  for (int i = 0; i < dims; ++i) {
    const auto size = static_cast<std::uint64_t>(sizes[i] < 0 ? 0 : sizes[i]);
    if (size != 0 && pixels > maxPixels_ / size) over = true;
    pixels *= size;
  }
  if (!over && pixels <= maxPixels_) {
    if (pixels > largestAdmitted_) largestAdmitted_ = pixels;
    return true;
  }
  if (!refused_) {
    refused_ = true;
    refusedRows_ = dims > 0 ? static_cast<std::uint64_t>(sizes[0]) : 0;
    refusedCols_ = dims > 1 ? static_cast<std::uint64_t>(sizes[1]) : 1;
  }
  return false;
}

}  // namespace Pellucor
