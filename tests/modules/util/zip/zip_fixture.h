// Writes small zip archives for the reader's and the estimator's tests.
#ifndef PELLUCOR_TESTS_BODY_POSE_ZIP_FIXTURE_H_
#define PELLUCOR_TESTS_BODY_POSE_ZIP_FIXTURE_H_

#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

inline void writeZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // libzip reads the sources when the archive is written, so `entries` must outlive it.
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.second.data(), entry.second.size(), 0);
    zip_file_add(archive, entry.first.c_str(), source, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

#endif  // PELLUCOR_TESTS_BODY_POSE_ZIP_FIXTURE_H_
