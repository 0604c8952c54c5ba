# The face-template route of the configuration server under 8 concurrent clients.
pellucor_add_bench(http_template_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp
  LIBS pellucor_app_http pellucor_app_settings pellucor_sdk pellucor_test_support)
target_include_directories(http_template_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app/http)
