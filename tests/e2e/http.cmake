# kviron-update against kviron-sim over HTTP and HTTPS (label e2e): each case runs the real
# program unattended in a fresh folder with its own settings.
if(NOT TARGET kviron-update OR NOT TARGET kviron-sim)
  return()
endif()

# http_cases(SCRIPT CASE...): one test http.SCRIPT.CASE per case.
function(http_cases script)
  foreach(case ${ARGN})
    add_test(NAME http.${script}.${case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/http/${script}.sh
      ${CMAKE_BINARY_DIR} ${case})
    set_tests_properties(http.${script}.${case} PROPERTIES LABELS e2e TIMEOUT 400
      SKIP_RETURN_CODE 77)
  endforeach()
endfunction()

http_cases(firmware md5_12_150)
