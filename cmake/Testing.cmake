# pellucor_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#
# One test program, registered with CTest as one test. The test data directories are
# handed over as compile definitions so tests find files wherever the build tree lives.
function(pellucor_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pellucor_warnings(${name})
  # Helpers shared by tests of several folders, such as the temporary directory. Tests are
  # white-box: they also reach the SDK's private headers, which the application cannot.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/modules)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pellucor_test_support
    GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    PELLUCOR_TESTDATA_DIR="${PELLUCOR_TESTDATA_DIR}"
    PELLUCOR_MODELS_DIR="${PELLUCOR_MODELS_DIR}"
    PELLUCOR_MODEL_OUTPUT_DIR="${PELLUCOR_MODEL_OUTPUT_DIR}"
    PELLUCOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PELLUCOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  pellucor_emulated_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# pellucor_emulated_timeout(<var> <seconds>): a CTest time limit for a native run, scaled
# for the emulator when the tests run under one.
function(pellucor_emulated_timeout var seconds)
  if(NOT PELLUCOR_EMULATION_SLOWDOWN)
    set(${var} ${seconds} PARENT_SCOPE)
    return()
  endif()
  math(EXPR scaled "${seconds} * ${PELLUCOR_EMULATION_SLOWDOWN}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()
