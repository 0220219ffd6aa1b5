# Read by cpack (CPACK_PROJECT_CONFIG_FILE) for each run of dist/packages.sh, which packs one
# component per run: sets the Debian version of that component's package.
if(CPACK_COMPONENTS_ALL STREQUAL "update")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_KVIRON_UPDATE_VERSION}")
elseif(CPACK_COMPONENTS_ALL STREQUAL "tools")
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_KVIRON_TOOLS_VERSION}")
else()
  message(FATAL_ERROR "The packages have versions of their own: pack one component per run,"
    " -D CPACK_COMPONENTS_ALL=update or tools (dist/packages.sh BUILD_DIR OUT_DIR does both)")
endif()
