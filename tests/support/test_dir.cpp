/*
 * Makes a unique directory under the system's temporary directory with mkdtemp, and removes it
 * with all its contents on destruction unless keep() was called.
 */
#include "test_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

TestDir::TestDir(const std::string& prefix) {
  const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the XXXXXX in place, so it works on a copy.
  std::string made = pattern;
  if (mkdtemp(made.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
  }
  path_ = made;
}

TestDir::~TestDir() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
