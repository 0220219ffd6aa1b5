# kviron-update unattended with no display: what it prints on the terminal.
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(terminal lines quiet refusal sigterm deadline_refused deadline_generous tty)
