# Unit tests of the simulator: one executable per tests/sim/<Name>_test.cpp, linked with
# kviron_sim_core. Tests whose file name begins with "SimProcess" start the built kviron-sim and
# carry the label e2e.
file(GLOB KVIRON_SIM_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${KVIRON_SIM_TESTS})
  get_filename_component(name ${src} NAME_WE)
  set(target sim_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${KVIRON_WARNINGS})
  target_link_libraries(${target} PRIVATE kviron_sim_core GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    KVIRON_BINARY_DIR="${CMAKE_BINARY_DIR}" KVIRON_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KVIRON_SIM_PROGRAM="$<TARGET_FILE:kviron-sim>")
  if(name MATCHES "^SimProcess")
    add_dependencies(${target} kviron-sim)
    set(labels e2e)
  else()
    set(labels unit)
    add_dependencies(unit_tests ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "sim."
    PROPERTIES LABELS ${labels} TIMEOUT 120)
endforeach()
