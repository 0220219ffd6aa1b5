# kviron-sim: its unit tests (tests/sim/, label unit) and the tests that run the program
# (label e2e).
if(NOT TARGET kviron_sim_core)
  return()
endif()
include(${CMAKE_SOURCE_DIR}/tests/sim/tests.cmake)
