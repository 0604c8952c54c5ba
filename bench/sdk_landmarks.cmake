# Dense landmarks, blink and spoof through the facade, beside their bare networks.
pellucor_add_bench(sdk_landmarks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_landmarks_bench.cpp
  LIBS pellucor_sdk pellucor_nn pellucor_models)
