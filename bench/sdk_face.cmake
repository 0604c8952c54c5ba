# One screening frame's SDK work on the analysed 640 x 360 canvas with one face.
pellucor_add_bench(sdk_face_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_face_bench.cpp LIBS pellucor_sdk)
