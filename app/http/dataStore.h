// Hands the latest aligned face chip from the screening loop to the HTTP handlers, and
// withholds it once the loop has gone more than kStaleLimit iterations without a new one.
#ifndef PELLUCOR_APP_DATA_STORE_H_
#define PELLUCOR_APP_DATA_STORE_H_

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "camera_geometry.h"

// The aligned face chip's RGB pixels, row-major.
using FaceChip = std::array<unsigned char, platform::kFaceChipBytes>;

// Producer (one thread): tick() every iteration, updateData() when a chip was cut.
// Consumers (any threads): getData(). A chip handed over is never written again, so a
// consumer may read it without a lock for as long as it holds the pointer.
class DataStore {
 public:
  static constexpr unsigned int kStaleLimit = 5;

  DataStore() = default;
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  void tick();
  void updateData(std::shared_ptr<FaceChip> chip);
  // Leaves `chip` untouched and returns false when the store is stale.
  bool getData(std::shared_ptr<FaceChip>& chip);

 private:
  std::mutex dataMutex;
  std::shared_ptr<FaceChip> faceChip;
  std::atomic<unsigned int> framesSinceUpdate{0};
  std::atomic<bool> stale{true};
};

#endif  // PELLUCOR_APP_DATA_STORE_H_
