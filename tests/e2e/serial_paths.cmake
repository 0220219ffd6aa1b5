# kviron-update over a serial port named by a link in a user's folder, a regular file given as the
# port, and a port the user may not open (run as nobody; skipped without root).
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(serial_paths symlink regular_file permission)
