# kviron-update's surveys and outcomes against the simulator: --check over several link kinds,
# --skip-current, the --result file, and the modem's port and number for one run.
kviron_require_targets("The tests of check.sh" kviron-update-stamped kviron-sim kviron-credentials
  kviron-stamp demo_payload)
foreach(case check_http check_https check_tcp check_tcp_server check_pgc check_pgc_server
    check_serial check_modem skip_current result_success result_failure result_cancel modem_options)
  add_test(NAME check.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/check.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(check.${case} PROPERTIES LABELS e2e TIMEOUT 400 SKIP_RETURN_CODE 77)
endforeach()
