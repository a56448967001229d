# Blocking HTTP(S) client on libcurl, shared by the exchange client and the front end.
add_library(alpha_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
)
target_link_libraries(alpha_http
  PUBLIC alpha_core_base
  PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto alpha_warnings)
