# The demo payload: the device files built with the host compiler and the signed package made of
# them by kviron-mkpayload.
add_executable(kviron-mkpayload ${CMAKE_CURRENT_LIST_DIR}/make-demo-payload.cpp)
target_compile_options(kviron-mkpayload PRIVATE ${KVIRON_WARNINGS})
target_link_libraries(kviron-mkpayload PRIVATE kviron_core OpenSSL::Crypto LibArchive::LibArchive)

set(KVIRON_DEMO_DIR ${CMAKE_BINARY_DIR}/demo-payload)

add_library(kviron_demo_devlib SHARED ${CMAKE_CURRENT_LIST_DIR}/demo-payload/devlib.c)
target_compile_options(kviron_demo_devlib PRIVATE ${KVIRON_WARNINGS})
set_target_properties(kviron_demo_devlib PROPERTIES OUTPUT_NAME kvdevinfo
  LIBRARY_OUTPUT_DIRECTORY ${KVIRON_DEMO_DIR}/device)

add_executable(kviron_demo_test ${CMAKE_CURRENT_LIST_DIR}/demo-payload/test.c)
target_compile_options(kviron_demo_test PRIVATE ${KVIRON_WARNINGS})
set_target_properties(kviron_demo_test PROPERTIES OUTPUT_NAME test.gz
  RUNTIME_OUTPUT_DIRECTORY ${KVIRON_DEMO_DIR}/device)

set(KVIRON_DEMO_PACKAGE ${KVIRON_DEMO_DIR}/package.tar)
set(KVIRON_DEMO_PUBLIC_KEY ${KVIRON_DEMO_DIR}/demo-public.pem)
add_custom_command(
  OUTPUT ${KVIRON_DEMO_PACKAGE} ${KVIRON_DEMO_PUBLIC_KEY}
  COMMAND kviron-mkpayload --out ${KVIRON_DEMO_DIR}
    --lib $<TARGET_FILE:kviron_demo_devlib> --test $<TARGET_FILE:kviron_demo_test>
  DEPENDS kviron-mkpayload kviron_demo_devlib kviron_demo_test
  COMMENT "Demo package ${KVIRON_DEMO_PACKAGE}"
  VERBATIM)
add_custom_target(demo_payload ALL DEPENDS ${KVIRON_DEMO_PACKAGE} ${KVIRON_DEMO_PUBLIC_KEY})

# Also seen by the parts of the build added after tools/ (tests, the stamped program).
set(KVIRON_DEMO_PACKAGE ${KVIRON_DEMO_PACKAGE} PARENT_SCOPE)
set(KVIRON_DEMO_PUBLIC_KEY ${KVIRON_DEMO_PUBLIC_KEY} PARENT_SCOPE)
