# The stamped program build/kviron-update: the bare program with the payload and version data of
# this release. By default the payload is the demo package made by the build.
set(KVIRON_RELEASE_KIND "AUF" CACHE STRING "Update kind code (string 32767): AUF, AUJ or AUL.<machine>")
set(KVIRON_RELEASE_VERSION "13.997.0.0" CACHE STRING "Product version P1.P2.P3.P4 (payload major.minor, debug mark, special mark)")
set(KVIRON_RELEASE_PRODUCT_VERSION "AUF 13.997.00.9999.5560" CACHE STRING "ProductVersion text")
set(KVIRON_RELEASE_DESCRIPTION "Обновление встроенного ПО (firmware) УСПД КВИРОН-7" CACHE STRING "FileDescription text")
set(KVIRON_RELEASE_PRODUCT_NAME "Встроенное ПО КВИРОН" CACHE STRING "ProductName text")
set(KVIRON_RELEASE_PACKAGE "" CACHE FILEPATH "Signed package.tar to carry (empty: the demo package of this build)")

set(release_package ${KVIRON_RELEASE_PACKAGE})
set(release_depends)
if(NOT release_package)
  set(release_package ${KVIRON_DEMO_PACKAGE})
  set(release_depends demo_payload)
endif()
# What kviron-stamp writes into the bare program; the Debian package's program
# (dist/Packaging.cmake) is stamped with the same.
set(KVIRON_RELEASE_STAMP_OPTIONS
  --file 1 package.tar ${release_package}
  --string 32767 ${KVIRON_RELEASE_KIND}
  --version ${KVIRON_RELEASE_VERSION}
  --version-string "FileDescription=${KVIRON_RELEASE_DESCRIPTION}"
  --version-string "ProductName=${KVIRON_RELEASE_PRODUCT_NAME}"
  --version-string "ProductVersion=${KVIRON_RELEASE_PRODUCT_VERSION}"
  --version-string "LegalCopyright=${KVIRON_COPYRIGHT}"
  --version-string "Comments=${KVIRON_WEB_ADDRESS}")
set(KVIRON_RELEASE_STAMP_OPTIONS "${KVIRON_RELEASE_STAMP_OPTIONS}" PARENT_SCOPE)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/kviron-update
  COMMAND kviron-stamp
    --in $<TARGET_FILE:kviron-update-bare>
    --out ${CMAKE_BINARY_DIR}/kviron-update
    ${KVIRON_RELEASE_STAMP_OPTIONS}
  DEPENDS kviron-update-bare kviron-stamp ${release_depends} ${release_package}
  COMMENT "Stamping build/kviron-update"
  VERBATIM)
add_custom_target(kviron-update-stamped ALL DEPENDS ${CMAKE_BINARY_DIR}/kviron-update)
