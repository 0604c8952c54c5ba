# Under cross-compilation the tests run through CMAKE_CROSSCOMPILING_EMULATOR (the toolchain
# file sets it). That one prefix reaches every program the tests start (tests/support/
# emulator.h, PELLUCOR_EMULATOR for the scripts), and every wait that assumes native speed
# scales with PELLUCOR_EMULATION_SLOWDOWN, CTest's time limits included.
set(PELLUCOR_TEST_EMULATOR "")
set(pellucor_default_slowdown 1)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(PELLUCOR_TEST_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
  # qemu-user runs this tree's code about 5 to 15 times slower than the host runs it natively.
  set(pellucor_default_slowdown 10)
endif()
set(PELLUCOR_EMULATION_SLOWDOWN ${pellucor_default_slowdown} CACHE STRING
    "How many times longer the tests' programs take than natively (1 when not emulated)")
# The emulator as one line of sh words, for the scripts a test starts.
set(PELLUCOR_TEST_EMULATOR_SHELL "")
foreach(word IN LISTS PELLUCOR_TEST_EMULATOR)
  string(APPEND PELLUCOR_TEST_EMULATOR_SHELL "'${word}' ")
endforeach()

# pellucor_add_test_skipped_under_emulation(<test> <reason>): registers <test> as one that
# cannot mean anything under the emulator: it prints why and CTest reports it as skipped.
function(pellucor_add_test_skipped_under_emulation test reason)
  add_test(NAME ${test} COMMAND sh -c "echo \"skipped under emulation: $1\"; exit 77" sh "${reason}")
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
