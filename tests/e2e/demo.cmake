# The demo part of `./run demo [LINK]` (tools/demo.sh) on the built tree: an unattended update of a
# simulated 12.150 device in a throw-away folder, over HTTPS and over each packet link (TCP, PGC,
# a serial line and a modem on pseudo-terminals).
kviron_require_targets("The demo tests" kviron-update-stamped kviron-sim kviron-credentials)
add_test(NAME demo COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/demo.sh
  ${CMAKE_SOURCE_DIR}/tools/demo.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo PROPERTIES LABELS e2e TIMEOUT 300)
# The same demo over each packet link, the serial line and the modem included.
foreach(link rawtcp-client rawtcp-server pgc-client pgc-server com modem)
  add_test(NAME demo.${link} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/demo.sh
    ${CMAKE_SOURCE_DIR}/tools/demo.sh ${CMAKE_BINARY_DIR} ${link})
  set_tests_properties(demo.${link} PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()
# The fleet demo of `./run demo fleet`: two rounds of kviron-fleet over about 50 simulated devices.
kviron_require_targets("The fleet demo test" kviron-fleet)
add_test(NAME demo.fleet COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/demo-fleet.sh
  ${CMAKE_SOURCE_DIR}/tools/demo-fleet.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo.fleet PROPERTIES LABELS e2e TIMEOUT 300)
