# Runs "kviron-update auto:report.txt comlog" in a fresh folder: without a window nothing is
# done (exit code 3); the report file holds the caption, and the log in the current folder runs
# from its begin line to its closing line.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${PROGRAM} auto:report.txt comlog WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE code TIMEOUT 60)
if(NOT code STREQUAL "3")
  message(FATAL_ERROR "exit code ${code}, expected 3")
endif()
file(READ ${WORKDIR}/report.txt report)
if(NOT report STREQUAL "Обновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997\r\n")
  message(FATAL_ERROR "unexpected report file:\n${report}")
endif()
file(READ ${WORKDIR}/comlog.txt log)
if(NOT log MATCHES "^[0-9:.]+\t[0-9][0-9].[0-9][0-9].[0-9][0-9][0-9][0-9]\tBegin\r\n")
  message(FATAL_ERROR "log does not begin with its begin line:\n${log}")
endif()
if(NOT log MATCHES "\ti\tКомандная строка \\[[^\r\n]*kviron-update auto:report.txt comlog\\]\r\n")
  message(FATAL_ERROR "log lacks the command line:\n${log}")
endif()
if(NOT log MATCHES "\r\n[0-9:.]+\tFinish\r\n$")
  message(FATAL_ERROR "log does not end with its closing line:\n${log}")
endif()
