// A fresh temporary directory per test, removed with everything in it.
#ifndef PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_
#define PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <string>

class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellucor-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#endif  // PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_
