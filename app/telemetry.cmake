# Telemetry: the running statistics and label votes, the packets built from them, and the
# WebSocket server that broadcasts the packets with its library log.

add_library(pellucor_app_packets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tempMetrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maskAvg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/glassesAvg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timestamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telemetryPackets.cpp)
pellucor_warnings(pellucor_app_packets)
target_include_directories(pellucor_app_packets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The SDK's public headers alone: the packets need its label records, not its code.
target_link_libraries(pellucor_app_packets
  PUBLIC pellucor_sdk_headers spdlog::spdlog
  PRIVATE nlohmann_json::nlohmann_json)

add_library(pellucor_app_telemetry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pellucorLogger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telemetryServer.cpp)
pellucor_warnings(pellucor_app_telemetry)
target_include_directories(pellucor_app_telemetry PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pellucor_app_telemetry
  PUBLIC pellucor_websocketpp spdlog::spdlog
  PRIVATE pellucor_app_logging pellucor_platform)
