// A leveldb file system that refuses, on demand, the log writes of chosen settings keys (or
// of every key), the way a full or failing disk refuses a write: the store reports an IO
// error and keeps nothing of the refused write.
#ifndef PELLUCOR_TESTS_SUPPORT_REFUSING_FILE_SYSTEM_H_
#define PELLUCOR_TESTS_SUPPORT_REFUSING_FILE_SYSTEM_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

class RefusingFileSystem : public leveldb::EnvWrapper {
 public:
  RefusingFileSystem() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  // Refuses the writes of `key`, or of every key when `key` is empty.
  void refuse(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(key);
  }
  void acceptAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.clear();
  }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewWritableFile(name, result);
    if (status.ok()) *result = new RefusingFile(*this, *result);
    return status;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewAppendableFile(name, result);
    if (status.ok()) *result = new RefusingFile(*this, *result);
    return status;
  }

 private:
  // The store writes each record to its log as a 7-byte header and then the payload: a
  // write batch whose first entry (after 12 bytes of sequence and count) is a tag, the key's
  // length and the key. The header is held back until the payload shows whether to refuse.
  class RefusingFile : public leveldb::WritableFile {
   public:
    RefusingFile(RefusingFileSystem& owner, leveldb::WritableFile* file) : owner_(owner), file_(file) {}

    leveldb::Status Append(const leveldb::Slice& data) override {
      if (data.size() == kHeaderBytes && header_.empty()) {
        header_.assign(data.data(), data.size());
        return leveldb::Status::OK();
      }
      const std::string header = std::move(header_);
      header_.clear();
      if (owner_.refuses(data)) return leveldb::Status::IOError("settings store", "write refused");
      if (!header.empty()) {
        const leveldb::Status status = file_->Append(header);
        if (!status.ok()) return status;
      }
      return file_->Append(data);
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override { return file_->Flush(); }
    leveldb::Status Sync() override { return file_->Sync(); }

   private:
    static constexpr std::size_t kHeaderBytes = 7;
    RefusingFileSystem& owner_;
    std::unique_ptr<leveldb::WritableFile> file_;
    std::string header_;
  };

  bool refuses(const leveldb::Slice& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_.empty()) return false;
    if (refused_.count("") != 0) return true;
    // Settings keys are shorter than 128 bytes: their length is one byte.
    if (payload.size() < 14) return false;
    const std::size_t length = static_cast<unsigned char>(payload[13]);
    if (payload.size() < 14 + length) return false;
    return refused_.count(std::string(payload.data() + 14, length)) != 0;
  }

  std::mutex mutex_;
  std::set<std::string> refused_;
};

#endif  // PELLUCOR_TESTS_SUPPORT_REFUSING_FILE_SYSTEM_H_
