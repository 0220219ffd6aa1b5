# The source tree configured with parts left out, in a fresh folder and without building:
#  - without_tests (BUILD_TESTING=OFF): the program, kviron-stamp, kviron-credentials, the demo
#    payload and kviron-sim are there, and nothing looked for GoogleTest, Qt6 Test, X11 or XTest,
#    Google Benchmark, or the tests' own cpp-httplib;
#  - without_tests_or_sim (also KVIRON_SIM=OFF): the same without the simulator, and nothing
#    looked for cpp-httplib at all.
# Included by tests/CMakeLists.txt it defines the tests; run with `cmake -DCASE=... -P
# build_options.cmake` it is the test body for one case.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  foreach(case without_tests without_tests_or_sim)
    add_test(NAME build_options.${case}
      COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DSOURCE=${CMAKE_SOURCE_DIR}
              -DWORK=${CMAKE_CURRENT_BINARY_DIR}/build-options/${case} "-DGENERATOR=${CMAKE_GENERATOR}"
              -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
              -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(build_options.${case} PROPERTIES LABELS e2e TIMEOUT 300)
  endforeach()
  return()
endif()
cmake_minimum_required(VERSION 3.25)

set(options -DBUILD_TESTING=OFF)
set(present kviron-update-bare kviron-update-stamped kviron-stamp kviron-credentials demo_payload)
set(absent unit_tests tsan_tests fuzz_targets)
# What a search for a package leaves in the cache: a pattern for each package that must not be
# looked for.
set(not_searched "^GTest_DIR:" "^Qt6Test_DIR:" "^benchmark_DIR:" "^X11_Xtst_LIB:"
  "TEST_HTTPLIB")
if(CASE STREQUAL "without_tests")
  list(APPEND present kviron-sim)
elseif(CASE STREQUAL "without_tests_or_sim")
  list(APPEND options -DKVIRON_SIM=OFF)
  list(APPEND absent kviron-sim kviron_sim_core)
  list(APPEND not_searched "cpp-httplib")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

# The fresh configuration, with a query for its targets (the CMake file API).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/.cmake/api/v1/query)
file(TOUCH ${WORK}/.cmake/api/v1/query/codemodel-v2)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
                  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${options}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 240)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "configuring with ${options} failed (${code}):\n${out}")
endif()

file(STRINGS ${WORK}/CMakeCache.txt cache)
list(FILTER cache EXCLUDE REGEX "^//")
foreach(pattern ${not_searched})
  set(found ${cache})
  list(FILTER found INCLUDE REGEX "${pattern}")
  if(found)
    list(JOIN found "\n" found)
    message(FATAL_ERROR "configuring with ${options} looked for a package it must not need:\n"
      "${found}")
  endif()
endforeach()

file(GLOB index ${WORK}/.cmake/api/v1/reply/index-*.json)
file(READ ${index} text)
string(JSON model_file GET "${text}" reply codemodel-v2 jsonFile)
file(READ ${WORK}/.cmake/api/v1/reply/${model_file} model)
string(JSON count LENGTH "${model}" configurations 0 targets)
set(targets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${model}" configurations 0 targets ${i} name)
  list(APPEND targets ${name})
endforeach()
foreach(target ${present})
  if(NOT target IN_LIST targets)
    message(FATAL_ERROR "configuring with ${options} defines no target ${target}: ${targets}")
  endif()
endforeach()
foreach(target ${absent})
  if(target IN_LIST targets)
    message(FATAL_ERROR "configuring with ${options} defines the target ${target}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
