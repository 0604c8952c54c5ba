// The guard refuses, on its own thread only, matrices over its budget before they are
// allocated, and keeps doing so when the application sets a default allocator of its own.
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "util/image/frame_allocation_guard.h"

namespace Pellucor {
namespace {

TEST(FrameAllocationGuard, RefusesMatricesOverItsBudgetOnItsThreadOnly) {
  {
    FrameAllocationGuard guard(1000);
    cv::Mat within(10, 100, CV_8UC3);
    EXPECT_FALSE(guard.refused());
    EXPECT_EQ(guard.largestAdmitted(), 1000u);
    EXPECT_THROW(cv::Mat(10, 101, CV_8UC3), cv::Exception);
    EXPECT_TRUE(guard.refused());
    EXPECT_EQ(guard.refusedRows(), 10u);
    EXPECT_EQ(guard.refusedCols(), 101u);
    // A header over memory its caller holds allocates nothing.
    std::vector<unsigned char> held(5000);
    EXPECT_NO_THROW(cv::Mat(50, 100, CV_8UC1, held.data()));
    // Other threads allocate as they like meanwhile.
    bool allocated = false;
    std::thread([&] { allocated = !cv::Mat(100, 100, CV_8UC3).empty(); }).join();
    EXPECT_TRUE(allocated);
  }
  EXPECT_NO_THROW(cv::Mat(100, 100, CV_8UC3));  // nothing holds once the guard is gone
}

// An allocator an application makes the default after a guard was made.
class CountingAllocator : public cv::MatAllocator {
 public:
  explicit CountingAllocator(cv::MatAllocator* inner) : inner_(inner) {}
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    ++count;
    return inner_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return inner_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { inner_->deallocate(data); }
  mutable int count = 0;

 private:
  cv::MatAllocator* inner_;
};

TEST(FrameAllocationGuard, HoldsInFrontOfAnAllocatorTheApplicationSets) {
  { FrameAllocationGuard first(1000); }
  cv::MatAllocator* before = cv::Mat::getDefaultAllocator();
  static CountingAllocator counting(before);  // matrices it made may outlive the test
  cv::Mat::setDefaultAllocator(&counting);
  {
    FrameAllocationGuard guard(1000);
    EXPECT_THROW(cv::Mat(10, 101, CV_8UC3), cv::Exception);
    const int counted = counting.count;
    cv::Mat within(10, 100, CV_8UC3);
    EXPECT_EQ(counting.count, counted + 1);  // the application's allocator still makes it
  }
}

}  // namespace
}  // namespace Pellucor
