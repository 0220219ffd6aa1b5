# Runs the real program unattended, with no display, in a fresh folder with its own settings:
#   cmake -DPROGRAM=... -DWORKDIR=... -DCASE=unknown_kind|no_display -P unattended.cmake
# and checks exit code, report file and log. file(READ) drops CR, so line ends are checked in hex.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/config/Norvik-E ${WORKDIR}/runtime)
set(caption "Обновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997")
set(env env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
  XDG_CONFIG_HOME=${WORKDIR}/config XDG_RUNTIME_DIR=${WORKDIR}/runtime HOME=${WORKDIR})

function(expect_log_ends_with_finish)
  file(READ ${WORKDIR}/comlog.txt loghex HEX)
  string(HEX "\tFinish\r\n" finish)
  if(NOT loghex MATCHES "${finish}$")
    file(READ ${WORKDIR}/comlog.txt log)
    message(FATAL_ERROR "log does not end with its closing line:\n${log}")
  endif()
endfunction()

function(expect_report expected)
  file(READ ${WORKDIR}/report.txt report HEX)
  string(HEX "${expected}" wanted)
  if(NOT report STREQUAL wanted)
    file(READ ${WORKDIR}/report.txt text)
    message(FATAL_ERROR "unexpected report file:\n${text}\nexpected:\n${expected}")
  endif()
endfunction()

if(CASE STREQUAL "unknown_kind")
  execute_process(COMMAND ${STAMP} --in ${PROGRAM} --out ${WORKDIR}/kviron-update-auf
    --file 1 package.tar ${PACKAGE} --string 32767 auf --version 13.997.0.0
    "--version-string" "FileDescription=Обновление встроенного ПО (firmware) УСПД КВИРОН-7"
    RESULT_VARIABLE code)
  if(NOT code STREQUAL "0")
    message(FATAL_ERROR "kviron-stamp failed")
  endif()
  execute_process(COMMAND ${env} ${WORKDIR}/kviron-update-auf auto:report.txt comlog
    WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE code TIMEOUT 60)
  if(NOT code STREQUAL "1")
    message(FATAL_ERROR "exit code ${code}, expected 1")
  endif()
  expect_report("${caption}\r\nНЛО - Неопознанное летающее обновление\r\n")
  expect_log_ends_with_finish()
elseif(CASE STREQUAL "no_display")
  # Interactive without a display: a clear message and nothing done.
  execute_process(COMMAND ${env} ${PROGRAM} comlog WORKING_DIRECTORY ${WORKDIR}
    RESULT_VARIABLE code ERROR_VARIABLE err TIMEOUT 60)
  if(NOT code STREQUAL "3" OR NOT err MATCHES "Нет дисплея")
    message(FATAL_ERROR "exit code ${code}, stderr: ${err}")
  endif()
  expect_log_ends_with_finish()
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
