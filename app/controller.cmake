# Screening controller: process entry support, the controller pair with its screening loop,
# and the screening program itself.
add_library(pellucor_app_controller STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controllerEntry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faceTemperatureCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temperatureText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yvekController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yvekControllerPackets.cpp)
pellucor_warnings(pellucor_app_controller)
target_include_directories(pellucor_app_controller PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pellucor_app_controller
  PUBLIC pellucor_app_settings pellucor_app_packets pellucor_app_telemetry pellucor_app_camera
         pellucor_app_http pellucor_sdk pellucor_platform spdlog::spdlog
  PRIVATE pellucor_app_logging opencv_core opencv_imgproc opencv_imgcodecs)

add_executable(pellucor_screening ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
pellucor_warnings(pellucor_screening)
target_link_libraries(pellucor_screening PRIVATE pellucor_app_controller)

# Writes settings into the store while the program is not running (demo and tests).
add_executable(pellucor_store_setting ${CMAKE_CURRENT_LIST_DIR}/controllerSettingTool.cpp)
pellucor_warnings(pellucor_store_setting)
target_link_libraries(pellucor_store_setting PRIVATE pellucor_app_settings)
