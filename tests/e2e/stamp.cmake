# Tests of kviron-stamp. Included by tests/CMakeLists.txt it defines the tests; run with
# `cmake -DCASE=... -P stamp.cmake` it is the test body for one case.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  kviron_require_targets("The tests of kviron-stamp" kviron-stamp)
  # A program that prints its own resources, stamped by the tests.
  add_executable(stamp_probe ${CMAKE_CURRENT_LIST_DIR}/stamp_probe.cpp)
  target_compile_options(stamp_probe PRIVATE ${KVIRON_WARNINGS})
  target_link_libraries(stamp_probe PRIVATE kviron_core)
  foreach(case help stamp_and_restamp missing_input missing_rcdata bad_number bad_version
               bad_option missing_argument duplicate_raw_name unwritable_output)
    add_test(NAME kviron_stamp_${case}
      COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DSTAMP=$<TARGET_FILE:kviron-stamp>
              -DPROBE=$<TARGET_FILE:stamp_probe> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/stamp/${case}
              -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(kviron_stamp_${case} PROPERTIES LABELS e2e TIMEOUT 60)
  endforeach()
  return()
endif()

# Runs kviron-stamp with ARGN; sets rc, out and err in the caller.
function(run_stamp)
  execute_process(COMMAND ${STAMP} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr TIMEOUT 30)
  set(rc "${code}" PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_stamp_ok)
  run_stamp(${ARGN})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kviron-stamp ${ARGN}: exit ${rc}\n${err}")
  endif()
endfunction()

# Runs the stamped probe and compares what it prints with `expected`.
function(expect_probe program expected)
  execute_process(COMMAND ${program} 1 32767 rd1 Notes RD2 RESULT_VARIABLE code
                  OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr TIMEOUT 30)
  if(NOT code EQUAL 0 OR NOT stdout STREQUAL expected)
    message(FATAL_ERROR "${program}: exit ${code}\n${stderr}\nprinted:\n${stdout}\nexpected:\n${expected}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/payload.tar "содержимое пакета")
file(WRITE ${WORK}/payload2.tar "другое содержимое")
file(WRITE ${WORK}/notes.txt "notes")

if(CASE STREQUAL "help")
  run_stamp(--help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "--in" OR NOT out MATCHES "--version-string")
    message(FATAL_ERROR "--help: exit ${rc}\n${out}${err}")
  endif()
  return()
endif()

if(CASE STREQUAL "stamp_and_restamp")
  file(MD5 ${WORK}/payload.tar md5)
  expect_stamp_ok(--in ${PROBE} --out ${WORK}/probe
    --file 1 package.tar ${WORK}/payload.tar --string 32767 "7" --rcdata notes ${WORK}/notes.txt
    --version 13.997.0.1 --version-string "ProductVersion=AUF 13.997.00.9999.5560"
    --version-string "FileDescription=Обновление встроенного ПО")
  expect_probe(${WORK}/probe "string 1: package.tar|${md5}
string 32767: 7
raw rd1: содержимое пакета
raw Notes: notes
raw RD2: -
version 13.997 standard=0 normal=1 product=AUF 13.997.00.9999.5560 description=Обновление встроенного ПО
")

  # Stamped again in place: the new block replaces the old one, nothing of it is left.
  set(second --file 1 package.tar ${WORK}/payload2.tar --version 13.998.1.0)
  expect_stamp_ok(--in ${WORK}/probe --out ${WORK}/probe ${second})
  file(MD5 ${WORK}/payload2.tar md5)
  expect_probe(${WORK}/probe "string 1: package.tar|${md5}
string 32767: -
raw rd1: другое содержимое
raw Notes: -
raw RD2: -
version 13.998 standard=1 normal=0 product= description=
")
  expect_stamp_ok(--in ${PROBE} --out ${WORK}/fresh ${second})
  file(SHA256 ${WORK}/probe restamped)
  file(SHA256 ${WORK}/fresh fresh)
  if(NOT restamped STREQUAL fresh)
    message(FATAL_ERROR "restamping differs from stamping the bare program")
  endif()
  file(GLOB leftovers ${WORK}/probe.* ${WORK}/fresh.*)
  if(leftovers)
    message(FATAL_ERROR "temporary files left: ${leftovers}")
  endif()
  return()
endif()

# The failing cases: arguments and what the message must name.
set(in --in ${PROBE} --out ${WORK}/out)
if(CASE STREQUAL "missing_input")
  set(args --in ${WORK}/absent --out ${WORK}/out)
  set(expected "absent")
elseif(CASE STREQUAL "missing_rcdata")
  set(args ${in} --rcdata RD1 ${WORK}/absent.bin)
  set(expected "absent.bin")
elseif(CASE STREQUAL "bad_number")
  set(args ${in} --string x TEXT)
  set(expected "\"x\".*0\\.\\.65535")
elseif(CASE STREQUAL "bad_version")
  set(args ${in} --version 13.997.0)
  set(expected "13\\.997\\.0")
elseif(CASE STREQUAL "bad_option")
  set(args ${in} --strnig 1 TEXT)
  set(expected "--strnig")
elseif(CASE STREQUAL "missing_argument")
  set(args ${in} --string 1)
  set(expected "--string")
elseif(CASE STREQUAL "duplicate_raw_name")
  set(args ${in} --rcdata rd1 ${WORK}/notes.txt --file 1 package.tar ${WORK}/payload.tar)
  set(expected "RD1")
elseif(CASE STREQUAL "unwritable_output")
  set(args --in ${PROBE} --out ${WORK}/no-such-folder/out)
  set(expected "no-such-folder")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
run_stamp(${args})
if(NOT rc EQUAL 1 OR NOT err MATCHES "^kviron-stamp: .*${expected}")
  message(FATAL_ERROR "kviron-stamp ${args}: exit ${rc}, expected 1 and a message naming ${expected}\n${err}")
endif()
if(EXISTS ${WORK}/out)
  message(FATAL_ERROR "a failed stamp wrote ${WORK}/out")
endif()
