# Window tests on a real X server: the stamped kviron-update on Xvfb with openbox, driven through
# XTest against kviron-sim, screenshots read from the server. Screenshots: build/screenshots/x11/.
find_package(X11 REQUIRED)
if(NOT X11_Xtst_FOUND)
  message(FATAL_ERROR "the XTest library (libxtst-dev) is needed by the real-display window tests")
endif()
add_executable(Window_x11_test ${CMAKE_CURRENT_LIST_DIR}/Window_x11_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/X11Server.cpp)
target_compile_options(Window_x11_test PRIVATE ${KVIRON_WARNINGS})
target_link_libraries(Window_x11_test PRIVATE kviron_core X11::X11 X11::Xtst ZLIB::ZLIB
  GTest::gtest_main)
target_compile_definitions(Window_x11_test PRIVATE
  KVIRON_BINARY_DIR="${CMAKE_BINARY_DIR}" KVIRON_SIM_PROGRAM="$<TARGET_FILE:kviron-sim>"
  KVIRON_UPDATE_PROGRAM="${CMAKE_BINARY_DIR}/kviron-update")
add_dependencies(Window_x11_test kviron-sim kviron-update-stamped)
# One test program: the cases share one X server and run one after another.
add_test(NAME x11.window COMMAND Window_x11_test)
set_tests_properties(x11.window PROPERTIES LABELS "gui;x11" TIMEOUT 600)
