# What every log of the program shares: rotating files, their level, log-and-throw, JSON form.
add_library(pellucor_app_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/logging.cpp)
pellucor_warnings(pellucor_app_logging)
target_include_directories(pellucor_app_logging PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pellucor_app_logging PUBLIC spdlog::spdlog nlohmann_json::nlohmann_json)
