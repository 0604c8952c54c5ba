// A leveldb file system on a volume with a settable amount of free space, shared by every file
// the store writes (log, tables, manifest). A write that does not fit is cut where the space
// ends, as a full disk cuts it: the part that fits reaches the file and the write reports an
// IO error, so the store's log is left with a torn record.
#ifndef PELLUCOR_TESTS_SUPPORT_FULL_VOLUME_FILE_SYSTEM_H_
#define PELLUCOR_TESTS_SUPPORT_FULL_VOLUME_FILE_SYSTEM_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

class FullVolumeFileSystem : public leveldb::EnvWrapper {
 public:
  FullVolumeFileSystem() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  void setFreeBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    limited_ = true;
    free_ = bytes;
  }
  void freeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    limited_ = false;
  }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewWritableFile(name, result);
    if (status.ok()) *result = new VolumeFile(*this, *result);
    return status;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewAppendableFile(name, result);
    if (status.ok()) *result = new VolumeFile(*this, *result);
    return status;
  }

 private:
  class VolumeFile : public leveldb::WritableFile {
   public:
    VolumeFile(FullVolumeFileSystem& volume, leveldb::WritableFile* file) : volume_(volume), file_(file) {}

    leveldb::Status Append(const leveldb::Slice& data) override {
      const std::size_t fits = volume_.take(data.size());
      if (fits > 0) {
        const leveldb::Status status = file_->Append(leveldb::Slice(data.data(), fits));
        if (!status.ok()) return status;
      }
      if (fits < data.size()) return leveldb::Status::IOError("settings volume", "No space left on device");
      return leveldb::Status::OK();
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override { return file_->Flush(); }
    leveldb::Status Sync() override { return file_->Sync(); }

   private:
    FullVolumeFileSystem& volume_;
    std::unique_ptr<leveldb::WritableFile> file_;
  };

  // How many of `wanted` bytes still fit; those are used up.
  std::size_t take(std::size_t wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!limited_) return wanted;
    const auto fits = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, free_));
    free_ -= fits;
    return fits;
  }

  std::mutex mutex_;
  bool limited_ = false;
  std::uint64_t free_ = 0;
};

#endif  // PELLUCOR_TESTS_SUPPORT_FULL_VOLUME_FILE_SYSTEM_H_
