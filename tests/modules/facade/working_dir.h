// Runs a test inside a fresh temporary directory, for operations that write into the
// working directory.
#ifndef PELLUCOR_TESTS_SDK_OBJECTS_WORKING_DIR_H_
#define PELLUCOR_TESTS_SDK_OBJECTS_WORKING_DIR_H_

#include <filesystem>

#include "test_dir.h"

class InTestDir {
 public:
  InTestDir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTestDir() { std::filesystem::current_path(previous_); }
  const TestDir& dir() const { return dir_; }

 private:
  TestDir dir_;
  std::filesystem::path previous_;
};

#endif  // PELLUCOR_TESTS_SDK_OBJECTS_WORKING_DIR_H_
