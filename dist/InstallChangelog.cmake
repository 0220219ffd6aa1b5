# Included at install time (cmake --install, and each cpack run of dist/packages.sh) by the
# install code of dist/Packaging.cmake: writes a package's /usr/share/doc/PACKAGE/changelog.gz,
# whose entry names the package's Debian version as it is packed. The version is
# KVIRON_CHANGELOG_VERSION and, when the environment holds KVIRON_PACKAGE_BUILD (dist/packages.sh
# sets it to the packaging's build number, digits only), "+BUILD" after it.
#   KVIRON_CHANGELOG_TEMPLATE     the changelog with every value but @KVIRON_PACKAGE_VERSION@ in
#   KVIRON_CHANGELOG_VERSION      the version before the build number
#   KVIRON_CHANGELOG_DESTINATION  the folder under the install prefix
# Compressed as Debian does (gzip -9n: no name, no time stamp, so the same build and build number
# pack the same bytes).
set(KVIRON_PACKAGE_VERSION "${KVIRON_CHANGELOG_VERSION}")
if(NOT "$ENV{KVIRON_PACKAGE_BUILD}" STREQUAL "")
  if(NOT "$ENV{KVIRON_PACKAGE_BUILD}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KVIRON_PACKAGE_BUILD \"$ENV{KVIRON_PACKAGE_BUILD}\" is no build number")
  endif()
  string(APPEND KVIRON_PACKAGE_VERSION "+$ENV{KVIRON_PACKAGE_BUILD}")
endif()
get_filename_component(changelog_dir "${KVIRON_CHANGELOG_TEMPLATE}" DIRECTORY)
configure_file("${KVIRON_CHANGELOG_TEMPLATE}" "${changelog_dir}/changelog" @ONLY)
execute_process(COMMAND gzip -9nf -k "${changelog_dir}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of ${changelog_dir}/changelog failed: ${gzip_result}")
endif()
file(INSTALL "${changelog_dir}/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${KVIRON_CHANGELOG_DESTINATION}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
