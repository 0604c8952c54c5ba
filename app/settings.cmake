# Settings store and face-chip hand-over.
add_library(pellucor_app_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dbManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settingsTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dataStore.cpp)
pellucor_warnings(pellucor_app_settings)
target_include_directories(pellucor_app_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The typed settings use the SDK's public enumerations; its public headers alone are needed.
target_link_libraries(pellucor_app_settings
  PUBLIC pellucor_sdk_headers leveldb::leveldb spdlog::spdlog Threads::Threads pellucor_platform
  PRIVATE pellucor_app_logging nlohmann_json::nlohmann_json)
