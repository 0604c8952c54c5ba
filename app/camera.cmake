# Camera platform access: visible frames, overlay, thermal frames, coordinate mapping.
add_library(pellucor_app_camera STATIC
  ${CMAKE_CURRENT_LIST_DIR}/yuv_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/olay_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thermalPipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thermalReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frameGrabber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coordinateMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp)
pellucor_warnings(pellucor_app_camera)
target_include_directories(pellucor_app_camera PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(pellucor_app_camera SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
# The SDK's public records are used through its public headers alone.
target_link_libraries(pellucor_app_camera
  PUBLIC pellucor_platform pellucor_app_settings pellucor_sdk_headers spdlog::spdlog
         opencv_core opencv_imgproc
  PRIVATE pellucor_app_logging)
