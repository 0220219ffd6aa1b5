# The Debian packages made of this very build by CPack's DEB generator (dist/packages.sh, which
# `./run package` and the package test run): one package per install component.
#   kviron-update (component update): /usr/bin/kviron-update, the release this build stamps; its
#     Debian version is the release's payload version and the packaging's build number
#     (13.997+20261218123456 for KVIRON_RELEASE_VERSION 13.997.0.0).
#   kviron-tools (component tools): kviron-stamp, kviron-credentials, kviron-fleet, kviron-sim and
#     the bare program; its Debian version is the project's and the build number (1.0.0+BUILD).
# The build number (KVIRON_BUILD, or the packaging's UTC time) is chosen by dist/packages.sh when
# it packs, not here: every packaging of the same build gets a newer one.
# CPack gives every package of one run the same version, so dist/packages.sh packs each component
# in a run of its own and dist/CPackComponent.cmake sets that component's version.

string(REGEX MATCH "^[0-9]+\\.[0-9]+" KVIRON_PAYLOAD_VERSION "${KVIRON_RELEASE_VERSION}")
if(NOT KVIRON_PAYLOAD_VERSION)
  message(FATAL_ERROR "KVIRON_RELEASE_VERSION \"${KVIRON_RELEASE_VERSION}\" does not begin with the"
    " payload version MAJOR.MINOR")
endif()

# The programs as packaged, in packaged/: stripped as Debian strips programs, and the release
# stamped into the stripped bare program with the options of build/kviron-update (the block
# kviron-stamp appends would not survive strip).
set(KVIRON_PACKAGED_DIR ${CMAKE_BINARY_DIR}/packaged)
set(strip_options --remove-section=.comment --remove-section=.note)
set(packaged_files ${KVIRON_PACKAGED_DIR}/kviron-update-bare ${KVIRON_PACKAGED_DIR}/kviron-update)
add_custom_command(
  OUTPUT ${packaged_files}
  COMMAND ${CMAKE_STRIP} ${strip_options} -o ${KVIRON_PACKAGED_DIR}/kviron-update-bare
    $<TARGET_FILE:kviron-update-bare>
  COMMAND kviron-stamp --in ${KVIRON_PACKAGED_DIR}/kviron-update-bare
    --out ${KVIRON_PACKAGED_DIR}/kviron-update ${KVIRON_RELEASE_STAMP_OPTIONS}
  DEPENDS kviron-update-bare kviron-stamp ${CMAKE_BINARY_DIR}/kviron-update
  COMMENT "Stripping and stamping packaged/kviron-update"
  VERBATIM)
foreach(program ${KVIRON_PACKAGED_TOOLS})
  add_custom_command(
    OUTPUT ${KVIRON_PACKAGED_DIR}/${program}
    COMMAND ${CMAKE_STRIP} ${strip_options} -o ${KVIRON_PACKAGED_DIR}/${program}
      $<TARGET_FILE:${program}>
    DEPENDS ${program}
    VERBATIM)
  list(APPEND packaged_files ${KVIRON_PACKAGED_DIR}/${program})
endforeach()

# Each package's /usr/share/doc/PACKAGE: copyright, and changelog.gz. The changelog's entry names
# the package's Debian version with the build number of the packaging, known only when cpack
# runs: here it is made with every other value, and dist/InstallChangelog.cmake fills in the
# version and compresses it at install time.
string(TIMESTAMP KVIRON_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component update tools)
  set(KVIRON_PACKAGE_NAME kviron-${component})
  set(version ${PROJECT_VERSION})
  if(component STREQUAL "update")
    set(version ${KVIRON_PAYLOAD_VERSION})
  endif()
  set(doc ${KVIRON_PACKAGED_DIR}/doc/${KVIRON_PACKAGE_NAME})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${doc}/copyright @ONLY)
  set(KVIRON_PACKAGE_VERSION "@KVIRON_PACKAGE_VERSION@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc}/changelog.in @ONLY)
  install(FILES ${doc}/copyright DESTINATION share/doc/${KVIRON_PACKAGE_NAME}
    COMPONENT ${component})
  install(CODE "set(KVIRON_CHANGELOG_TEMPLATE \"${doc}/changelog.in\")
set(KVIRON_CHANGELOG_VERSION \"${version}\")
set(KVIRON_CHANGELOG_DESTINATION \"share/doc/${KVIRON_PACKAGE_NAME}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallChangelog.cmake\")" COMPONENT ${component})
endforeach()
add_custom_target(kviron_packaged ALL DEPENDS ${packaged_files})
add_dependencies(kviron_packaged kviron-update-stamped)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL update tools)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_KVIRON_UPDATE_VERSION ${KVIRON_PAYLOAD_VERSION})
set(CPACK_KVIRON_TOOLS_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackComponent.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "НОРВИК-СИСТЕМС <${KVIRON_SUPPORT_ADDRESS}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${KVIRON_WEB_ADDRESS}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the programs (dpkg-shlibdeps); by hand only what no program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UPDATE_PACKAGE_NAME kviron-update)
# Qt's Russian translation of the standard buttons, which the window loads.
set(CPACK_DEBIAN_UPDATE_PACKAGE_DEPENDS qt6-translations-l10n)
# xdg-email and xdg-open for the support mail.
set(CPACK_DEBIAN_UPDATE_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_COMPONENT_UPDATE_DESCRIPTION "firmware update for КВИРОН-7 data-collection devices
kviron-update replaces the embedded software of a КВИРОН-7 data-collection
device with the version the program itself carries: over HTTP or HTTPS,
RawTCP and PGC, a serial line or a modem. It runs in a window or unattended
from scripts, and keeps a log and a report of every session.
.
This package carries release ${KVIRON_RELEASE_VERSION} (${KVIRON_RELEASE_KIND}).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kviron-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS kviron-update)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "release, provisioning and fleet tools for kviron-update
The command-line companions of kviron-update: kviron-stamp writes a release's
payload into the bare program /usr/lib/kviron/kviron-update-bare,
kviron-credentials provisions the device credentials of an installation,
kviron-fleet rolls a release out to many devices at once, and kviron-sim
simulates a КВИРОН-7 device on loopback and pseudo-terminals.")
include(CPack)
