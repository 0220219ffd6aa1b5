# The stamped program as a user starts it.
kviron_require_targets("The tests of the stamped program" kviron-update-stamped kviron-stamp)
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
foreach(case unknown_kind no_display)
  add_test(NAME program.unattended.${case} COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program}
    -DWORKDIR=${work}/${case} -DCASE=${case} -DSTAMP=$<TARGET_FILE:kviron-stamp>
    -DPACKAGE=${KVIRON_DEMO_PACKAGE} -P ${CMAKE_CURRENT_LIST_DIR}/scripts/unattended.cmake)
  set_tests_properties(program.unattended.${case} PROPERTIES LABELS e2e TIMEOUT 180)
endforeach()
add_test(NAME program.sigterm COMMAND ${CMAKE_CURRENT_LIST_DIR}/scripts/sigterm.sh ${program}
  ${work}/sigterm)
set_tests_properties(program.version program.help program.sigterm PROPERTIES LABELS e2e)
