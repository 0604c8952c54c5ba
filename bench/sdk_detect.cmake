pellucor_add_bench(sdk_detect_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_detect_bench.cpp
  LIBS pellucor_sdk pellucor_nn pellucor_models)
