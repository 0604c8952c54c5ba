# One screening-loop iteration's own work on the in-process simulated camera.
pellucor_add_bench(controller_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_bench.cpp
  LIBS pellucor_app_controller pellucor_in_process_camera nlohmann_json::nlohmann_json)
