# kviron-update unattended with its link given by command line options for one run: no kept
# entries needed, none written, wrong options refused, two runs at once.
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(link_options no_kept_entries overrides_kept_entries bad_modbus usage_errors two_at_once)
