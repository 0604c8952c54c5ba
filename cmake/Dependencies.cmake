# Every third-party library comes from Debian 12 packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs calib3d)
# libjpeg, which OpenCV decodes JPEG with, for what the image intake checks before decoding.
find_package(JPEG REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(leveldb REQUIRED)
find_package(SQLite3 REQUIRED)

# No CMake configs for libpqxx and uuid in Debian 12, so these come through pkg-config as
# PkgConfig::PQXX, PkgConfig::UUID and PkgConfig::LIBZIP, by find modules in cmake/ that
# the installed package uses as well.
find_package(PQXX REQUIRED)
find_package(UUID REQUIRED)
find_package(LIBZIP REQUIRED)
# Debian's cpp-httplib is a compiled library; its pkg-config target carries the feature
# defines (OpenSSL, zlib, brotli) that must match how the library was built.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# websocketpp over standalone asio (header-only).
find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/server.hpp REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET pellucor_websocketpp)
  add_library(pellucor_websocketpp INTERFACE)
  target_include_directories(pellucor_websocketpp SYSTEM INTERFACE ${WEBSOCKETPP_INCLUDE_DIR} ${ASIO_INCLUDE_DIR})
  target_compile_definitions(pellucor_websocketpp INTERFACE ASIO_STANDALONE)
  target_link_libraries(pellucor_websocketpp INTERFACE Threads::Threads)
  # Asio orders its handlers' memory with std::atomic_thread_fence, which ThreadSanitizer does
  # not model, and GCC says so in every file that takes Asio in. A race the tool made up there
  # would still show as a report of its own, so the warning adds nothing to a run.
  if(PELLUCOR_SANITIZE_THREAD)
    target_compile_options(pellucor_websocketpp INTERFACE -Wno-tsan)
  endif()
endif()

if(PELLUCOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PELLUCOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
