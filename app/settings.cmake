# Settings store and face-chip hand-over.
add_library(pellucor_app_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dbManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dataStore.cpp)
pellucor_warnings(pellucor_app_settings)
# The typed settings use the SDK's public enumerations; the header alone is needed.
target_include_directories(pellucor_app_settings PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/modules)
target_link_libraries(pellucor_app_settings
  PUBLIC leveldb::leveldb spdlog::spdlog Threads::Threads pellucor_platform
  PRIVATE nlohmann_json::nlohmann_json)
