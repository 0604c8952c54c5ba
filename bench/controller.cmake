# One screening-loop iteration's own work on the in-process simulated camera.
if(NOT TARGET pellucor_in_process_camera)
  add_library(pellucor_in_process_camera STATIC
    ${PROJECT_SOURCE_DIR}/tests/app/controller/in_process_camera.cpp)
  target_include_directories(pellucor_in_process_camera PUBLIC
    ${PROJECT_SOURCE_DIR}/tests/app/controller)
  target_compile_definitions(pellucor_in_process_camera PRIVATE
    PELLUCOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(pellucor_in_process_camera
    PUBLIC pellucor_platform pellucor_app_settings spdlog::spdlog)
endif()
pellucor_add_bench(controller_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_bench.cpp
  LIBS pellucor_app_controller pellucor_in_process_camera nlohmann_json::nlohmann_json)
