pellucor_add_bench(sdk_objects_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_objects_bench.cpp
  LIBS pellucor_sdk pellucor_nn pellucor_models)
target_include_directories(sdk_objects_bench PRIVATE ${PROJECT_SOURCE_DIR}/modules)
add_dependencies(sdk_objects_bench pellucor_body_pose_archive)
