# The demo part of `./run demo` (tools/demo.sh) on the built tree: an unattended HTTPS update of a
# simulated 12.150 device in a throw-away folder.
if(TARGET kviron-update-stamped AND TARGET kviron-sim AND TARGET kviron-credentials)
  add_test(NAME demo COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/demo.sh
    ${CMAKE_SOURCE_DIR}/tools/demo.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(demo PROPERTIES LABELS e2e TIMEOUT 300)
endif()
