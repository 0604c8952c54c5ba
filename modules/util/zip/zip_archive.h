// A read-only view of a zip archive on disk: its entry names and the whole contents of a
// named entry. Every failure throws std::runtime_error naming the file (and the entry).
#ifndef PELLUCOR_UTIL_ZIP_ZIP_ARCHIVE_H_
#define PELLUCOR_UTIL_ZIP_ZIP_ARCHIVE_H_

#include <cstddef>
#include <string>
#include <vector>

struct zip;

namespace Pellucor {

class ZipArchive {
 public:
  // Throws when the file cannot be opened or is no zip archive.
  explicit ZipArchive(const std::string& path);
  ~ZipArchive();

  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::vector<std::string> entryNames() const;
  bool contains(const std::string& name) const;

  // The entry's uncompressed bytes, checked against its stored checksum. Throws when the
  // entry is missing, damaged or larger than kMaxEntryBytes ("Oversized").
  std::vector<unsigned char> extract(const std::string& name) const;

  void close();

  // Many times the largest network the SDK reads (a few MB). A small archive can unpack
  // to far more than this, and the reader holds whole entries in memory, so the bound is
  // what keeps a forged or hostile file from exhausting it.
  static constexpr std::size_t kMaxEntryBytes = std::size_t{64} << 20;

 private:
  std::string path_;
  zip* archive_ = nullptr;
};

}  // namespace Pellucor

#endif  // PELLUCOR_UTIL_ZIP_ZIP_ARCHIVE_H_
