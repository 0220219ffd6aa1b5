# Read by cpack (CPACK_PROJECT_CONFIG_FILE) for each run of dist/packages.sh, which packs one
# component per run: sets the Debian version of that component's package, its own version and
# the run's build number (CPACK_KVIRON_BUILD, digits), so that every packaging is newer than the
# one before: kviron-update PAYLOAD+BUILD, kviron-tools PROJECT_VERSION+BUILD.
if(NOT DEFINED CPACK_KVIRON_BUILD OR NOT CPACK_KVIRON_BUILD MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The packages need a build number: -D CPACK_KVIRON_BUILD=DIGITS"
    " (dist/packages.sh BUILD_DIR OUT_DIR sets it)")
endif()
if(CPACK_COMPONENTS_ALL STREQUAL "update")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_KVIRON_UPDATE_VERSION}+${CPACK_KVIRON_BUILD}")
elseif(CPACK_COMPONENTS_ALL STREQUAL "tools")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_KVIRON_TOOLS_VERSION}+${CPACK_KVIRON_BUILD}")
else()
  message(FATAL_ERROR "The packages have versions of their own: pack one component per run,"
    " -D CPACK_COMPONENTS_ALL=update or tools (dist/packages.sh BUILD_DIR OUT_DIR does both)")
endif()
