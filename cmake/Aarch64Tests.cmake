# The runtime's tests once more, built for AArch64 by the cross compiler and run
# under qemu-user: one test, label aarch64 (`ctest -L aarch64` runs it alone). The
# cross build is a tree of its own (nn-aarch64 in the build dir) that the test
# itself configures and builds, so building the product never waits for it.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(PELLUCOR_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(PELLUCOR_QEMU_AARCH64_HOST NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT PELLUCOR_AARCH64_CXX OR NOT PELLUCOR_QEMU_AARCH64_HOST)
  message(STATUS "AArch64 runtime tests left out: no aarch64-linux-gnu-g++ or qemu-aarch64 "
                 "(scripts/setup.sh installs them)")
  return()
endif()

# The cross build and its tests run in parallel; CTest keeps that many slots for them.
cmake_host_system_information(RESULT pellucor_aarch64_jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(pellucor_aarch64_jobs GREATER 4)
  set(pellucor_aarch64_jobs 4)
endif()
set(pellucor_aarch64_env "PELLUCOR_JOBS=${pellucor_aarch64_jobs}" "PELLUCOR_MODELS_DIR=${PELLUCOR_MODELS_DIR}"
                         "PELLUCOR_TESTDATA_DIR=${PELLUCOR_TESTDATA_DIR}")
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND pellucor_aarch64_env "PELLUCOR_AARCH64_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()
add_test(NAME nn_aarch64 COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test_nn_aarch64.sh
                                 ${PROJECT_BINARY_DIR}/nn-aarch64)
set_tests_properties(nn_aarch64 PROPERTIES LABELS aarch64 TIMEOUT 1800 PROCESSORS ${pellucor_aarch64_jobs}
                                           ENVIRONMENT "${pellucor_aarch64_env}")
