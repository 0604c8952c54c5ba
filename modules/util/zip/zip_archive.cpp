#include "util/zip/zip_archive.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace Pellucor {

namespace {

std::string openErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipArchive::ZipArchive(const std::string& path) : path_(path) {
  int code = 0;
  // Without ZIP_CHECKCONS: common writers (the build's own among them) leave harmless
  // differences between local and central headers. Damage shows at extraction instead,
  // through the checksum.
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive_ == nullptr) {
    throw std::runtime_error("Unable to read zip archive '" + path + "': " + openErrorText(code));
  }
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
  if (archive_ != nullptr) {
    // Read-only: nothing to write back, so discard rather than close.
    zip_discard(archive_);
    archive_ = nullptr;
  }
}

std::vector<std::string> ZipArchive::entryNames() const {
  std::vector<std::string> names;
  if (archive_ == nullptr) return names;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  }
  return names;
}

bool ZipArchive::contains(const std::string& name) const {
  return archive_ != nullptr && zip_name_locate(archive_, name.c_str(), 0) >= 0;
}

std::vector<unsigned char> ZipArchive::extract(const std::string& name) const {
  const std::string where = "entry '" + name + "' of zip archive '" + path_ + "'";
  if (!contains(name)) throw std::runtime_error("Missing " + where);

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive_, name.c_str(), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw std::runtime_error("Unable to examine " + where + ": " + zip_strerror(archive_));
  }
  if (stat.size > kMaxEntryBytes) throw std::runtime_error("Oversized " + where);

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen(archive_, name.c_str(), 0));
  if (!file) throw std::runtime_error("Unable to open " + where + ": " + zip_strerror(archive_));

  std::vector<unsigned char> bytes(static_cast<std::size_t>(stat.size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const zip_int64_t got = zip_fread(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      throw std::runtime_error("Unable to extract " + where + ": " + zip_file_strerror(file.get()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // libzip verifies the checksum once the last byte has been read; a short entry or one
  // that decompresses to more than its recorded size is damaged as well.
  unsigned char extra = 0;
  if (filled != bytes.size() || zip_fread(file.get(), &extra, 1) != 0) {
    throw std::runtime_error("Damaged " + where);
  }
  return bytes;
}

}  // namespace Pellucor
