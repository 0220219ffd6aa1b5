# kviron-credentials: provisions the device credential table and the automatic mode's login and
# password into the settings, with the passwords sealed.
add_executable(kviron-credentials ${CMAKE_CURRENT_LIST_DIR}/kviron-credentials.cpp)
target_compile_options(kviron-credentials PRIVATE ${KVIRON_WARNINGS})
target_link_libraries(kviron-credentials PRIVATE kviron_core)
set_target_properties(kviron-credentials PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
