# WebSocket client over TLS with HTTP CONNECT and SOCKS5 tunnels. Beast lives in
# ws_connection.cpp alone: it is slow to compile, so nothing else includes it.
add_library(alpha_ws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/proxy_tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_connection.cpp
)
target_link_libraries(alpha_ws
  PUBLIC alpha_common OpenSSL::SSL OpenSSL::Crypto
  PRIVATE alpha_warnings)
