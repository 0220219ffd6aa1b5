# kviron-sim: its unit tests (tests/sim/, label unit) and the tests that run the program
# (label e2e).
kviron_require_targets("The tests of the simulator" kviron_sim_core kviron-sim demo_payload)
include(${CMAKE_SOURCE_DIR}/tests/sim/tests.cmake)

# The web server role against the real curl command (skipped, exit 77, where curl or iconv is
# missing).
foreach(case http https faults package flood)
  add_test(NAME sim.web.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sim/web.sh
    $<TARGET_FILE:kviron-sim> ${case} ${KVIRON_DEMO_PACKAGE})
  set_tests_properties(sim.web.${case} PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()

# The usage names every option; a wrong option is refused with exit code 2.
add_test(NAME sim.help COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:kviron-sim>$<SEMICOLON>--help
  -DEXIT_CODE=0 -DWORKDIR=${CMAKE_BINARY_DIR}/e2e-work/sim-help
  "-DOUTPUT_MATCH=--profile.*--transcript.*--exit-after-restart.*--https.*--pgc-connect.*--modem-pty.*--dial-result.*greeting.*dial.*endless.*drip"
  -P ${CMAKE_CURRENT_LIST_DIR}/scripts/expect.cmake)
add_test(NAME sim.bad_option COMMAND ${CMAKE_COMMAND}
  -DCOMMAND=$<TARGET_FILE:kviron-sim>$<SEMICOLON>--http$<SEMICOLON>0$<SEMICOLON>--answer-status$<SEMICOLON>nothing:500
  -DEXIT_CODE=2 -DWORKDIR=${CMAKE_BINARY_DIR}/e2e-work/sim-bad "-DERROR_MATCH=nothing"
  -P ${CMAKE_CURRENT_LIST_DIR}/scripts/expect.cmake)
set_tests_properties(sim.help sim.bad_option PROPERTIES LABELS e2e TIMEOUT 60)

# kviron-sim --fleet: the inventory it prints and the devices behind it, the real updater against
# two of them, and the files it refuses.
kviron_require_targets("The fleet tests of the simulator" kviron-update-stamped kviron-credentials
  kviron-stamp)
foreach(case rows update bad_files)
  add_test(NAME sim.fleet.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sim/fleet.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(sim.fleet.${case} PROPERTIES LABELS e2e TIMEOUT 400 SKIP_RETURN_CODE 77)
endforeach()
