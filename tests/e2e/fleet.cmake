# kviron-fleet as a user runs it, with a stand-in for kviron-update (tests/e2e/fleet/fleet.sh):
# the jobs limit and shared ports, outcomes and resumption, kill -9 and SIGTERM of the runner,
# the canary, --max-failed, groups, the runner's guard on a hanging run, a bad inventory, one
# relay's share with its run times, the merge of several relays' results (with relays missing and
# runs of two releases) and the check that every row has one of the relays; the release of a
# run folder, a resume after a cut-off --force run, SIGHUP (ignored under nohup), the SIGUSR1
# drain, an emergency stop that stands, files that are no regular files or too big, descriptors
# kept from the children, each attempt's output kept and a full disk during the run. The
# stand-in is stamped by kviron-stamp as a release is.
kviron_require_targets("The fleet runner's tests" kviron-fleet kviron-stamp)
foreach(case parallel outcomes kill9 sigterm canary max_failed groups guard inventory relay
    merge relays merge_missing release force_resume sighup nohup drain stop_stands files
    descriptors attempts disk_full)
  add_test(NAME fleet.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fleet/fleet.sh
    ${CMAKE_BINARY_DIR} ${case})
  # 77: the case cannot run here (disk_full without any way to mount a small tmpfs).
  set_tests_properties(fleet.${case} PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
