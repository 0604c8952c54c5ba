# The sanitizer runtime's options for a test and every program it starts, put before any the
# caller's environment brings, so that those still win (halt_on_error=0 shows every report of
# a ThreadSanitizer run, not just the first). A report ends the program with status 66, which
# no program of the tree uses, so that it cannot pass for an expected failure; the thread
# checker leaves the uninstrumented libraries' own faults to the suppressions file.
set(PELLUCOR_SANITIZER_ENVIRONMENT "")
if(PELLUCOR_SANITIZE_THREAD)
  set(PELLUCOR_SANITIZER_ENVIRONMENT
    "TSAN_OPTIONS=string_prepend:suppressions='${PROJECT_SOURCE_DIR}/tests/sanitizer/thread.supp':halt_on_error=1:second_deadlock_stack=1:")
elseif(PELLUCOR_SANITIZE_ADDRESS)
  set(PELLUCOR_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=string_prepend:exitcode=66:"
    "UBSAN_OPTIONS=string_prepend:exitcode=66:print_stacktrace=1:")
endif()

# A sanitizer build runs several times slower: its tests' time limits grow by this factor,
# and still catch a hang.
set(PELLUCOR_TEST_TIMEOUT_SCALE 1)
if(PELLUCOR_SANITIZER_FLAGS)
  set(PELLUCOR_TEST_TIMEOUT_SCALE 4)
endif()

# pellucor_sanitizer_environment(<tests...>)
#
# Gives tests that start the tree's programs the sanitizer options above. A property of its
# own, so that a later ENVIRONMENT of a test leaves it in place.
function(pellucor_sanitizer_environment)
  if(PELLUCOR_SANITIZER_ENVIRONMENT)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${PELLUCOR_SANITIZER_ENVIRONMENT})
  endif()
endfunction()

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
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${PELLUCOR_TEST_TIMEOUT_SCALE}")
  pellucor_emulated_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  pellucor_sanitizer_environment(${name})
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
