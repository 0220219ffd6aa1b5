# kviron-fleet with the real stamped kviron-update against one kviron-sim --fleet
# (tests/e2e/fleet/real.sh, checks in real.py): a mixed fleet over every link kind and its run
# again with the same --out, a survey with --check, kill -9 and SIGTERM of the runner mid-run;
# no password in the run's folder or output, the settings file unchanged.
kviron_require_targets("The fleet tests with the real updater" kviron-fleet kviron-update-stamped
  kviron-sim kviron-credentials demo_payload)
foreach(case mixed check kill9 sigterm)
  add_test(NAME fleet.real.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fleet/real.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(fleet.real.${case} PROPERTIES LABELS e2e TIMEOUT 180)
endforeach()
