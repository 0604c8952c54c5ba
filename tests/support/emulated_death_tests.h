// Death tests of the threadsafe style start the test program again; under emulation the
// program must be started through the emulator, as every other program of the tree.
#ifndef PELLUCOR_TESTS_SUPPORT_EMULATED_DEATH_TESTS_H_
#define PELLUCOR_TESTS_SUPPORT_EMULATED_DEATH_TESTS_H_

#include <gtest/gtest.h>

#include "emulator.h"

namespace pellucor_test {

// Sets the threadsafe death-test style, started through the emulator when there is one.
inline void useThreadsafeDeathTests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (underEmulation()) {
    testing::internal::SetInjectableArgvs(throughEmulator(testing::internal::GetArgvs()));
  }
}

}  // namespace pellucor_test

#endif  // PELLUCOR_TESTS_SUPPORT_EMULATED_DEATH_TESTS_H_
