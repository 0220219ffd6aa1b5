# The transfer methods of an HTTP update against kviron-sim: resumed, read back, confirmed by the
# device's answer; the applet page, the commit file, the end of an update, a cut upload and a
# cancel.
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(transfer resume_100_80 crc_mismatch_100_80 readback firmware_unpacked
  applet_no_page applet_page_401 commit_update confirmed_uploads cut_upload cancel_upload)
