#include "buffer_pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace ncnn {

namespace {

// Buffers below this size are kept by size class (SmallPool), larger ones
// by their exact size (BufferPool).
constexpr size_t kPoolMinBytes = 64 * 1024;
// Upper bound of the memory the pool keeps unused.
constexpr size_t kPoolMaxBytes = 96 * 1024 * 1024;

// A fresh block, on a cache line as every pooled buffer is.
void* newBlock(size_t bytes) {
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

class BufferPool {
 public:
  void* take(size_t bytes, size_t* granted) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Accept a cached block up to twice the request, so that buffers are
      // not wasted on much smaller uses.
      auto it = free_.lower_bound(bytes);
      if (it != free_.end() && it->first <= bytes * 2) {
        *granted = it->first;
        void* p = it->second;
        cached_bytes_ -= it->first;
        free_.erase(it);
        return p;
      }
    }
    *granted = bytes;
    return newBlock(bytes);
  }

  void give(void* p, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached_bytes_ + bytes <= kPoolMaxBytes) {
        free_.emplace(bytes, p);
        cached_bytes_ += bytes;
        return;
      }
    }
    std::free(p);
  }

 private:
  std::mutex mutex_;
  std::multimap<size_t, void*> free_;
  size_t cached_bytes_ = 0;
};

// Smaller buffers, in one free list per multiple of 64 bytes linked through
// the blocks themselves: an inference allocates dozens of them in the same
// sizes as the one before, and malloc spends several hundred instructions on
// each aligned request and its release (and on merging free chunks when
// larger ones follow).
class SmallPool {
 public:
  void* take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      void*& head = heads_[bytes / 64];
      if (head != nullptr) {
        void* p = head;
        head = *static_cast<void**>(p);
        cached_bytes_ -= bytes;
        return p;
      }
    }
    return newBlock(bytes);
  }

  void give(void* p, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached_bytes_ + bytes <= kSmallPoolMaxBytes) {
        void*& head = heads_[bytes / 64];
        *static_cast<void**>(p) = head;
        head = p;
        cached_bytes_ += bytes;
        return;
      }
    }
    std::free(p);
  }

 private:
  static constexpr size_t kSmallPoolMaxBytes = 4 * 1024 * 1024;
  std::mutex mutex_;
  void* heads_[kPoolMinBytes / 64] = {};
  size_t cached_bytes_ = 0;
};

SmallPool& smallPool() {
  // Never destroyed, as the large pool.
  static SmallPool* p = new SmallPool();
  return *p;
}

BufferPool& pool() {
  // Never destroyed: buffers may be released by static Mats at exit.
  static BufferPool* p = new BufferPool();
  return *p;
}

}  // namespace

std::shared_ptr<float> pooledFloats(size_t count) {
  size_t bytes = (count * sizeof(float) + 63) & ~static_cast<size_t>(63);
  if (bytes == 0) bytes = 64;
  if (count > (static_cast<size_t>(-1) >> 4)) throw std::bad_alloc();
  if (bytes < kPoolMinBytes) {
    void* p = smallPool().take(bytes);
    return std::shared_ptr<float>(static_cast<float*>(p), [bytes](float* q) { smallPool().give(q, bytes); });
  }
  size_t granted = 0;
  void* p = pool().take(bytes, &granted);
  return std::shared_ptr<float>(static_cast<float*>(p), [granted](float* q) { pool().give(q, granted); });
}

}  // namespace ncnn
