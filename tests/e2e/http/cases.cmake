# http_cases(SCRIPT CASE...): one test http.SCRIPT.CASE per case, running
#   bash tests/e2e/http/SCRIPT.sh BUILD_DIR CASE
# (label e2e), against the stamped program and the simulator.
include_guard(GLOBAL)

function(http_cases script)
  kviron_require_targets("The tests of ${script}.sh" kviron-update-stamped kviron-sim
    kviron-credentials kviron-stamp demo_payload)
  foreach(case ${ARGN})
    add_test(NAME http.${script}.${case} COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script}.sh
      ${CMAKE_BINARY_DIR} ${case})
    set_tests_properties(http.${script}.${case} PROPERTIES LABELS e2e TIMEOUT 400
      SKIP_RETURN_CODE 77)
  endforeach()
endfunction()
