# Safety of the programs (tests/e2e/safety/safety.sh): eight unattended runs at once, a kill
# during a settings save, planted links and other users' files, a full or read-only disk, and
# passwords kept off files and command lines. Cases that need root or tinyproxy skip (77) where
# they cannot run.
kviron_require_targets("The safety tests" kviron-update-stamped kviron-sim kviron-credentials)
foreach(case eight_at_once planted_log_and_report foreign_log_and_report planted_temp_folder
        full_disk read_only_disk proxy_password kill_during_save secrets_check)
  add_test(NAME safety.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/safety/safety.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(safety.${case} PROPERTIES LABELS e2e TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
