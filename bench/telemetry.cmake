# The telemetry server under load: 100 clients at 30 packets a second (a plain program; run it
# by hand, it takes about a minute).
pellucor_add_bench(telemetry_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_load.cpp
  LIBS pellucor_websocket_test_client pellucor_app_controller)
