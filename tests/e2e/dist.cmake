# The files installed beside the programs (dist/): each manual page against its program's --help
# and the formatters, the bash completion against a table of command lines, the desktop entry
# and its icon, the packages' Debian versions.
kviron_require_targets("The tests of the installed files" kviron-update-stamped kviron-fleet
  kviron-stamp kviron-credentials kviron-sim)
set(dist_tests)
if(KVIRON_MAN)
  kviron_require_targets("The tests of the manual pages" man_pages)
  foreach(program kviron-update kviron-fleet kviron-sim kviron-stamp kviron-credentials)
    set(subcommands)
    if(program STREQUAL "kviron-fleet")
      set(subcommands merge report relays)
    endif()
    add_test(NAME dist.man.${program} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dist/man.sh
      ${CMAKE_BINARY_DIR}/${program} ${CMAKE_BINARY_DIR}/man/${program}.1.gz ${subcommands})
    list(APPEND dist_tests dist.man.${program})
  endforeach()
endif()
add_test(NAME dist.completion COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dist/completion.sh
  ${CMAKE_SOURCE_DIR}/dist/completion/kviron.bash ${CMAKE_BINARY_DIR})
add_test(NAME dist.desktop COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dist/desktop.sh
  ${CMAKE_SOURCE_DIR}/dist/desktop/kviron-update.desktop
  ${CMAKE_SOURCE_DIR}/dist/desktop/kviron-update.svg)
add_test(NAME dist.package_version COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dist/package-version.sh
  ${CMAKE_SOURCE_DIR})
list(APPEND dist_tests dist.completion dist.desktop dist.package_version)
set_tests_properties(${dist_tests} PROPERTIES LABELS e2e TIMEOUT 60)
