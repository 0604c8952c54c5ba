// A fresh temporary directory per test, removed with everything in it.
#ifndef PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_
#define PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_

#include <string>

class TestDir {
 public:
  // Made under the system's temporary directory with `prefix` and a random suffix; throws
  // std::runtime_error (with the system's reason) when it cannot be made.
  explicit TestDir(const std::string& prefix = "pellucor");
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // Leaves the directory and its files in place when this goes, for a look after the test.
  void keep() { keep_ = true; }

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool keep_ = false;
};

#endif  // PELLUCOR_TESTS_SUPPORT_TEST_DIR_H_
