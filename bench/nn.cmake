# Inference time of every embedded network at the input size the SDK feeds it.
pellucor_add_bench(bench_nn SOURCES ${CMAKE_CURRENT_LIST_DIR}/nn_networks.cpp LIBS pellucor_nn)
target_compile_definitions(bench_nn PRIVATE PELLUCOR_MODELS_DIR="${PELLUCOR_MODELS_DIR}")
target_include_directories(bench_nn PRIVATE ${PROJECT_SOURCE_DIR}/nn)
