# HTTP configuration server.
add_library(pellucor_app_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/configServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configServerUpdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpConnectionServer.cpp)
pellucor_warnings(pellucor_app_http)
target_include_directories(pellucor_app_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pellucor_app_http
  PUBLIC pellucor_app_settings spdlog::spdlog Threads::Threads
  PRIVATE PkgConfig::HTTPLIB pellucor_sdk pellucor_platform pellucor_app_logging
          nlohmann_json::nlohmann_json)
