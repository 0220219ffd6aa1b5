# The fault matrix (tests/e2e/faults/): one test faults.CASE per line of cases.txt, each running
#   bash tests/e2e/faults/case.sh BUILD_DIR CASE BUILD_DIR/faults/results
# (labels e2e and faults; exit 77 skips a case the simulator cannot run). The package the updater
# carries (the demo package, or the file a case stamps with kviron-stamp) is the measure of what
# the device must hold and of the updater's memory goal. The table of results:
#   bash tests/e2e/faults/table.sh BUILD_DIR
kviron_require_targets("The fault matrix" kviron-update-stamped kviron-sim kviron-credentials
  kviron-stamp demo_payload)
set(faults_dir ${CMAKE_CURRENT_LIST_DIR}/faults)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${faults_dir}/cases.txt)
file(STRINGS ${faults_dir}/cases.txt faults_lines REGEX "^[a-z]")
foreach(line ${faults_lines})
  string(REGEX REPLACE "^([a-z0-9_]+).*" "\\1" faults_case "${line}")
  add_test(NAME faults.${faults_case} COMMAND bash ${faults_dir}/case.sh ${CMAKE_BINARY_DIR}
    ${faults_case} ${CMAKE_BINARY_DIR}/faults/results)
  set_tests_properties(faults.${faults_case} PROPERTIES LABELS "e2e;faults" TIMEOUT 90
    SKIP_RETURN_CODE 77)
endforeach()
