# Tests of kviron-credentials. Included by tests/CMakeLists.txt it defines the tests; run with
# `cmake -DCASE=... -P credentials.cmake` it is the test body for one case.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  kviron_require_targets("The tests of kviron-credentials" kviron-credentials)
  foreach(case help import_list_verify import_from_standard_input bad_input)
    add_test(NAME kviron_credentials_${case}
      COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DTOOL=$<TARGET_FILE:kviron-credentials>
              -DWORK=${CMAKE_CURRENT_BINARY_DIR}/credentials/${case}
              -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(kviron_credentials_${case} PROPERTIES LABELS e2e TIMEOUT 60)
  endforeach()
  return()
endif()

# Every login-free secret of the provisioning files below; none may be printed or stored clear.
set(secrets "Auto-Pw-7731" "Table-Pw-1-5524" "Table-Pw-2-9018" "Table-Pw-3-4410" "Bad-Pw-6607")

# Fails when `text` holds one of the secrets; `what` says where the text came from.
function(expect_no_secret text what)
  foreach(secret ${secrets})
    string(FIND "${text}" "${secret}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${what} holds a password in clear text:\n${text}")
    endif()
  endforeach()
endfunction()

# Runs the tool with ARGN (INPUT names a file for its standard input); sets rc and out (standard
# output and error together) in the caller and fails when a secret appears in them.
function(run_tool)
  cmake_parse_arguments(RUN "" "INPUT" "" ${ARGN})
  set(input)
  if(RUN_INPUT)
    set(input INPUT_FILE ${RUN_INPUT})
  endif()
  execute_process(COMMAND ${TOOL} ${RUN_UNPARSED_ARGUMENTS} ${input} RESULT_VARIABLE code
                  OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr TIMEOUT 30)
  expect_no_secret("${stdout}${stderr}" "the output of kviron-credentials ${ARGN}")
  set(rc "${code}" PARENT_SCOPE)
  set(out "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

function(expect_rc expected)
  run_tool(${ARGN})
  if(NOT rc EQUAL expected)
    message(FATAL_ERROR "kviron-credentials ${ARGN}: exit ${rc}, expected ${expected}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output pattern)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match \"${pattern}\":\n${out}")
  endif()
endfunction()

# The settings file holds no password in clear text.
function(expect_sealed settings)
  file(READ ${settings} stored)
  expect_no_secret("${stored}" "${settings}")
  if(NOT stored MATCHES "\"Password\": \"sealed:v1:")
    message(FATAL_ERROR "${settings} holds no sealed password:\n${stored}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(settings ${WORK}/config/Norvik-E/VodeVadiva4000.json)

file(WRITE ${WORK}/full.json [=[
{
  "auto": {"login": "admin", "password": "Auto-Pw-7731"},
  "table": [
    {"min": "4.106", "max": "4.255", "login": "svc-old", "password": "Table-Pw-1-5524"},
    {"login": "svc-five", "password": "Table-Pw-2-9018"},
    {"min": "5.40", "max": "255.65535", "login": "svc-new", "password": "Table-Pw-3-4410"}
  ]
}
]=])

if(CASE STREQUAL "help")
  expect_rc(0 --help)
  expect_output("--import JSON")
  expect_output("\"table\"")
  expect_output("\"password\"")
  return()
endif()

if(CASE STREQUAL "import_list_verify")
  expect_rc(0 --settings ${settings} --import ${WORK}/full.json)
  expect_sealed(${settings})
  expect_rc(0 --settings ${settings} --list)
  expect_output("логин \"admin\", пароль задан")
  expect_output("Набор 1: версии 4.106-4.255, логин \"svc-old\", пароль задан")
  expect_output("Набор 2: версии 5.0-5.39, логин \"svc-five\", пароль задан")
  expect_output("Набор 3: версии 5.40-255.65535, логин \"svc-new\", пароль задан")
  expect_rc(0 --settings ${settings} --verify ${WORK}/full.json)

  # One password differs: the check names the set and fails.
  file(READ ${WORK}/full.json text)
  string(REPLACE "Table-Pw-2-9018" "Table-Pw-2-0000" text "${text}")
  file(WRITE ${WORK}/changed.json "${text}")
  expect_rc(1 --settings ${settings} --verify ${WORK}/changed.json)
  expect_output("Набор 2: НЕ СОВПАДАЕТ")
  expect_output("Набор 3: совпадает")

  # A shorter table removes the sets after it and keeps the automatic mode's values.
  file(WRITE ${WORK}/short.json [=[{"table": [{"login": "svc-old", "password": "Table-Pw-1-5524"}]}]=])
  expect_rc(0 --settings ${settings} --import ${WORK}/short.json)
  expect_rc(0 --settings ${settings} --list)
  expect_output("логин \"admin\", пароль задан")
  expect_output("Набор 1: версии 4.106-4.255, логин \"svc-old\"")
  expect_output("Набор 2: версии 5.0-5.39, не задан")
  expect_output("Набор 3: версии 5.40-255.65535, не задан")
  expect_sealed(${settings})
  return()
endif()

if(CASE STREQUAL "import_from_standard_input")
  expect_rc(0 --settings ${settings} --import - INPUT ${WORK}/full.json)
  expect_sealed(${settings})
  expect_rc(0 --settings ${settings} --verify - INPUT ${WORK}/full.json)
  return()
endif()

if(CASE STREQUAL "bad_input")
  # Each file is refused with exit code 1 and a message, and nothing is written.
  set(bad_files
    [=[{"auto": {"login": "admin", "password": "Bad-Pw-6607" oops}}]=]
    [=[["Bad-Pw-6607"]]=]
    [=[{}]=]
    [=[{"auto": {"login": "admin", "pasword": "Bad-Pw-6607"}}]=]
    [=[{"auto": {"login": "admin"}}]=]
    [=[{"auto": {"login": "admin", "password": "   "}}]=]
    [=[{"auto": {"login": "admin", "password": 7731}}]=]
    [=[{"table": {"login": "a", "password": "Bad-Pw-6607"}}]=]
    [=[{"table": [{"login": "a"}]}]=]
    [=[{"table": [{"min": "4.106", "max": "4", "login": "a", "password": "Bad-Pw-6607"}]}]=]
    [=[{"table": [{"min": "5.39", "max": "5.0", "login": "a", "password": "Bad-Pw-6607"}]}]=]
    [=[{"table": [{"min": 4.106, "login": "a", "password": "Bad-Pw-6607"}]}]=]
    [=[{"table": [{}, {}, {}, {}]}]=]
    [=[{"secret": "Bad-Pw-6607"}]=])
  set(n 0)
  foreach(content IN LISTS bad_files)
    math(EXPR n "${n} + 1")
    file(WRITE ${WORK}/bad${n}.json "${content}")
    expect_rc(1 --settings ${settings} --import ${WORK}/bad${n}.json)
    expect_output("kviron-credentials: .+")
    if(EXISTS ${settings})
      message(FATAL_ERROR "${WORK}/bad${n}.json: the settings file was written")
    endif()
  endforeach()
  expect_rc(1 --settings ${settings} --import ${WORK}/missing.json)
  expect_output("missing.json")
  expect_rc(1 --settings ${settings})
  expect_rc(1 --settings ${settings} --frobnicate)
  expect_rc(1 --settings ${settings} --import)
  return()
endif()

message(FATAL_ERROR "unknown case ${CASE}")
