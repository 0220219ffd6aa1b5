# kviron-update against kviron-sim: authentication, refused and reset connections, credentials by
# device version, refusals of the update decision, HTTPS trust and HTTP proxies.
include(${CMAKE_CURRENT_LIST_DIR}/http/cases.cmake)

http_cases(access
  answer_401 answer_401_always reset_connections refused_connection
  credentials_5_20 credentials_5_20_refused credentials_4_120 credentials_12_141
  credentials_12_142 credentials_no_stored_password
  refusal_version refusal_machine
  https_trusted https_untrusted stored_ca_trusted stored_ca_other
  proxy_http proxy_https proxy_auth proxy_auth_refused)
