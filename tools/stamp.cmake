# kviron-stamp: writes the resource block into a built program file.
add_executable(kviron-stamp ${CMAKE_CURRENT_LIST_DIR}/kviron-stamp.cpp)
target_compile_options(kviron-stamp PRIVATE ${KVIRON_WARNINGS})
target_link_libraries(kviron-stamp PRIVATE kviron_core OpenSSL::Crypto)
set_target_properties(kviron-stamp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
