# kviron-sim: its unit tests (tests/sim/, label unit) and the tests that run the program
# (label e2e).
if(NOT TARGET kviron_sim_core)
  return()
endif()
include(${CMAKE_SOURCE_DIR}/tests/sim/tests.cmake)

# The web server role against the real curl command.
find_program(KVIRON_CURL curl)
find_program(KVIRON_ICONV iconv)
if(KVIRON_CURL AND KVIRON_ICONV AND DEFINED KVIRON_DEMO_PACKAGE)
  foreach(case http https faults package)
    add_test(NAME sim.web.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sim/web.sh
      $<TARGET_FILE:kviron-sim> ${case} ${KVIRON_DEMO_PACKAGE})
    set_tests_properties(sim.web.${case} PROPERTIES LABELS e2e TIMEOUT 120)
  endforeach()
endif()
