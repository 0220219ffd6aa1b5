# kviron-fleet as a user runs it, with a stand-in for kviron-update (tests/e2e/fleet/fleet.sh):
# the jobs limit and shared ports, outcomes and resumption, kill -9 and SIGTERM of the runner,
# the canary, --max-failed, groups, the runner's guard on a hanging run, a bad inventory, one
# relay's share with its run times, the merge of several relays' results (with relays missing and
# runs of two releases) and the check that every row has one of the relays.
kviron_require_targets("The fleet runner's tests" kviron-fleet)
foreach(case parallel outcomes kill9 sigterm canary max_failed groups guard inventory relay
    merge relays merge_missing)
  add_test(NAME fleet.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fleet/fleet.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(fleet.${case} PROPERTIES LABELS e2e TIMEOUT 120)
endforeach()
