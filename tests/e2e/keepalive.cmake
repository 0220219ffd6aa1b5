# TCP keep-alive of the device connections (tests/e2e/scripts/keepalive.sh): a device that vanishes
# without closing its connection fails that session within seconds of the short times the tests
# give, over HTTP and a RawTCP client link, and the run goes on to a whole update; a live device
# that holds its answer longer than those times is not cut off. The vanishing cases need root for
# a network namespace of their own, unshare and nft (Debian package nftables), and skip (77)
# without them.
kviron_require_targets("The keep-alive tests" kviron-update-stamped kviron-sim kviron-credentials
  demo_payload)
foreach(case http_dead rawtcp_dead http_slow rawtcp_slow malformed)
  add_test(NAME keepalive.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/keepalive.sh
    ${CMAKE_BINARY_DIR} ${case})
  set_tests_properties(keepalive.${case} PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
