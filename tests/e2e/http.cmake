# kviron-update against kviron-sim over HTTP and HTTPS: each case runs the real program unattended
# in a fresh folder with its own settings.
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(firmware md5_12_150)
