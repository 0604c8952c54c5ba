# The telemetry server under load: 100 clients at 30 packets a second (a plain program; run it
# by hand, it takes about a minute).
pellucor_add_bench(telemetry_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_load.cpp
          ${PROJECT_SOURCE_DIR}/tests/app/telemetry/freePort.cpp
          ${PROJECT_SOURCE_DIR}/tests/app/telemetry/rawWebSocketClient.cpp
  LIBS pellucor_app_telemetry pellucor_app_packets)
target_include_directories(telemetry_load PRIVATE ${PROJECT_SOURCE_DIR}/tests/app/telemetry)
