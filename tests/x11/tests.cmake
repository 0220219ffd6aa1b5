# Window tests on a real X server: the stamped kviron-update on Xvfb with openbox, driven through
# XTest against kviron-sim, screenshots read from the server (build/screenshots/x11/). One
# executable per tests/x11/<Name>_x11_test.cpp; its cases share one X server and run in order.
find_package(X11 REQUIRED)
if(NOT X11_Xtst_FOUND)
  message(FATAL_ERROR "the XTest library (libxtst-dev) is needed by the real-display window tests")
endif()
add_library(kviron_x11_support STATIC ${CMAKE_CURRENT_LIST_DIR}/X11Server.cpp)
target_compile_options(kviron_x11_support PRIVATE ${KVIRON_WARNINGS})
target_include_directories(kviron_x11_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kviron_x11_support PUBLIC X11::X11 X11::Xtst ZLIB::ZLIB)

file(GLOB KVIRON_X11_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_x11_test.cpp)
foreach(src ${KVIRON_X11_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${KVIRON_WARNINGS})
  target_link_libraries(${name} PRIVATE kviron_core kviron_x11_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KVIRON_BINARY_DIR="${CMAKE_BINARY_DIR}" KVIRON_SIM_PROGRAM="$<TARGET_FILE:kviron-sim>"
    KVIRON_UPDATE_PROGRAM="${CMAKE_BINARY_DIR}/kviron-update")
  add_dependencies(${name} kviron-sim kviron-update-stamped)
  add_test(NAME x11.${name} COMMAND ${name})
  set_tests_properties(x11.${name} PROPERTIES LABELS "gui;x11" TIMEOUT 600)
endforeach()

# The probe that RussianBoxes_x11_test loads into the program through Qt's generic plugins: it
# writes the title and the buttons of each dialog shown to a file (probe/BoxProbe.cpp).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
set(KVIRON_X11_PLUGINS ${CMAKE_BINARY_DIR}/tests/x11-plugins)
add_library(kviron_box_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/BoxProbe.cpp)
set_target_properties(kviron_box_probe PROPERTIES AUTOMOC ON
  LIBRARY_OUTPUT_DIRECTORY ${KVIRON_X11_PLUGINS}/generic)
target_compile_options(kviron_box_probe PRIVATE ${KVIRON_WARNINGS})
target_include_directories(kviron_box_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kviron_box_probe PRIVATE Qt6::Widgets)
add_dependencies(RussianBoxes_x11_test kviron_box_probe)
target_compile_definitions(RussianBoxes_x11_test PRIVATE KVIRON_X11_PLUGINS="${KVIRON_X11_PLUGINS}")
