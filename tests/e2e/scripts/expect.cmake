# Runs one command and checks its exit code and output.
#   cmake -DCOMMAND="prog;arg;..." -DEXIT_CODE=N [-DOUTPUT_MATCH=regex] [-DERROR_MATCH=regex]
#         [-DWORKDIR=dir] -P expect.cmake
if(NOT WORKDIR)
  set(WORKDIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE code
  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT "${code}" STREQUAL "${EXIT_CODE}")
  message(FATAL_ERROR "exit code ${code}, expected ${EXIT_CODE}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED OUTPUT_MATCH AND NOT out MATCHES "${OUTPUT_MATCH}")
  message(FATAL_ERROR "stdout does not match ${OUTPUT_MATCH}:\n${out}")
endif()
if(DEFINED ERROR_MATCH AND NOT err MATCHES "${ERROR_MATCH}")
  message(FATAL_ERROR "stderr does not match ${ERROR_MATCH}:\n${err}")
endif()
