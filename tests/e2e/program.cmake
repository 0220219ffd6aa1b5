# The stamped program as a user starts it.
if(TARGET kviron-update)
  set(expect ${CMAKE_CURRENT_LIST_DIR}/scripts/expect.cmake)
  set(program ${CMAKE_BINARY_DIR}/kviron-update)
  set(work ${CMAKE_BINARY_DIR}/e2e-work)
  add_test(NAME program.version COMMAND ${CMAKE_COMMAND} -DCOMMAND=${program}$<SEMICOLON>--version
    -DEXIT_CODE=0 -DWORKDIR=${work}/version
    "-DOUTPUT_MATCH=^Обновление встроенного ПО \\(firmware\\) УСПД КВИРОН-7 до версии 13\\.997\nAUF 13\\.997\\.00\\.9999\\.5560\n$"
    -P ${expect})
  add_test(NAME program.help COMMAND ${CMAKE_COMMAND} -DCOMMAND=${program}$<SEMICOLON>--help
    -DEXIT_CODE=0 -DWORKDIR=${work}/help "-DOUTPUT_MATCH=auto:ФАЙЛ.*comlog.*skipcheck.*\n  3  "
    -P ${expect})
  add_test(NAME program.nothing_done COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program}
    -DWORKDIR=${work}/nothing -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_nothing_done.cmake)
  set_tests_properties(program.version program.help program.nothing_done PROPERTIES LABELS e2e)
endif()
