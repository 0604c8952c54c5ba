# Runs as a CTest script. Builds only the targets that scripts/run.sh builds, in a build
# tree of its own with the run command's settings (no sanitizers, no tests), installs it,
# checks the installed files, moves the installed tree elsewhere and builds and runs the
# consumer and the README's SDK example against the moved tree. A cross-built tree (TOOLCHAIN_FILE) builds both with the
# same toolchain file and runs the consumer through its EMULATOR.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(run_build ${WORK_DIR}/run-build)
set(prefix ${WORK_DIR}/prefix)
set(moved ${WORK_DIR}/moved-prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
set(example_build ${WORK_DIR}/example-build)

# The README shows the example's files as they are, so that it cannot drift from them.
file(READ ${README} readme)
foreach(example_file main.cpp CMakeLists.txt)
  file(READ ${EXAMPLE_SOURCE}/${example_file} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not quote ${EXAMPLE_SOURCE}/${example_file} as it stands")
  endif()
endforeach()

file(READ ${SOURCE_DIR}/scripts/run.sh run_script)
if(NOT run_script MATCHES "--target[ \t]+([A-Za-z0-9_ \t]+)")
  message(FATAL_ERROR "scripts/run.sh names no --target list")
endif()
separate_arguments(run_targets UNIX_COMMAND "${CMAKE_MATCH_1}")

# The run build tree is kept between runs so that a rerun builds only what changed; the
# model archive goes each time, so that the run targets must bring it back.
set(toolchain "")
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
set(launcher "")
if(COMPILER_LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${COMPILER_LAUNCHER}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${COMPILER_LAUNCHER})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${run_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${toolchain} ${launcher} -DPELLUCOR_MODELS_DIR=${NETWORKS_DIR}
    -DPELLUCOR_BUILD_TESTS=OFF -DPELLUCOR_BUILD_BENCH=OFF
    -DPELLUCOR_SANITIZE_THREAD=OFF -DPELLUCOR_SANITIZE_ADDRESS=OFF)
file(REMOVE ${run_build}/models/body_pose_estimator_v1.pellucor)
run(${CMAKE_COMMAND} --build ${run_build} --target ${run_targets})

file(REMOVE_RECURSE ${prefix} ${moved} ${consumer_build} ${example_build})
run(${CMAKE_COMMAND} --install ${run_build} --prefix ${prefix})
if(NOT EXISTS ${prefix}/share/pellucor/body_pose_estimator_v1.pellucor)
  message(FATAL_ERROR "the install holds no share/pellucor/body_pose_estimator_v1.pellucor")
endif()

# Every absolute path in the package files must lie inside the prefix. A path begins with
# a slash after a quote, a list separator, a blank or a parenthesis; "${_IMPORT_PREFIX}/..."
# and the like are relative to where the files lie. List separators become line breaks
# first, so that they cannot split the matches.
file(GLOB_RECURSE package_files ${prefix}/*.cmake)
set(foreign_paths "")
foreach(package_file IN LISTS package_files)
  file(READ ${package_file} text)
  string(REPLACE ";" "\n" text "${text}")
  string(REGEX MATCHALL "[\" \t\n(]/[A-Za-z0-9_.+-][^\" \t\n)]*" paths "${text}")
  foreach(path IN LISTS paths)
    string(SUBSTRING "${path}" 1 -1 path)
    string(FIND "${path}/" "${prefix}/" at)
    if(NOT at EQUAL 0)
      list(APPEND foreign_paths "${package_file}: ${path}")
    endif()
  endforeach()
endforeach()
if(foreign_paths)
  list(JOIN foreign_paths "\n" foreign_paths)
  message(FATAL_ERROR "installed CMake files name paths outside the prefix:\n${foreign_paths}")
endif()

file(RENAME ${prefix} ${moved})
# A toolchain file confines package searches to its sysroot; the package's own folder is
# named instead.
set(package_dir "")
if(TOOLCHAIN_FILE)
  file(GLOB_RECURSE package_config ${moved}/*/pellucorConfig.cmake)
  get_filename_component(package_dir "${package_config}" DIRECTORY)
  set(package_dir -Dpellucor_DIR=${package_dir})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${toolchain}
    -DCMAKE_PREFIX_PATH=${moved} ${package_dir})
run(${CMAKE_COMMAND} --build ${consumer_build})
execute_process(COMMAND ${EMULATOR} ${consumer_build}/consumer WORKING_DIRECTORY ${consumer_build}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# The SDK's own console lines may come in between.
set(expected "0.8.4071 0\n" "models ${moved}/share/pellucor\n" "poses 1 key points 17\n")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "consumer (${rc}) printed:\n${out}\n${err}\nexpected the lines:\n${expected}")
  endif()
endforeach()

# The README's example, built as the README says, on photographs of the repository: the probe's
# own photograph among those enrolled is the one the search must find.
run(${CMAKE_COMMAND} -S ${EXAMPLE_SOURCE} -B ${example_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${toolchain}
    -DCMAKE_PREFIX_PATH=${moved} ${package_dir})
run(${CMAKE_COMMAND} --build ${example_build})
execute_process(
  COMMAND ${EMULATOR} ${example_build}/sdk_example obama_speech.jpg grace_hopper.jpg cc0face_006.jpg
    obama_speech.jpg
  WORKING_DIRECTORY ${IMAGES_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "grace_hopper.jpg: similarity " "cc0face_006.jpg: similarity "
    "obama_speech.jpg: similarity 1.00, match probability 1.00\n"
    "best match: obama_speech.jpg (similarity 1.00)\n")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "sdk_example (${rc}) printed:\n${out}\n${err}\nexpected:\n${expected}")
  endif()
endforeach()
# Different people stay below the search's threshold.
if(NOT out MATCHES "grace_hopper.jpg: similarity -?0\\.[0-2][0-9]," OR
   NOT out MATCHES "cc0face_006.jpg: similarity -?0\\.[0-2][0-9],")
  message(FATAL_ERROR "sdk_example found likeness between different people:\n${out}")
endif()
