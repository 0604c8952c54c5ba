# The program whose instructions scripts/nn_insn_count.sh counts; included by
# the cross project beside it and by the main tree's bench/nn_insn.cmake.
add_executable(nn_work ${CMAKE_CURRENT_LIST_DIR}/nn_work.cpp)
pellucor_warnings(nn_work)
target_link_libraries(nn_work PRIVATE pellucor_nn)
target_include_directories(nn_work PRIVATE ${PROJECT_SOURCE_DIR}/nn)
