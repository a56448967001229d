# Test peers shared by the integration tests: tinyproxy and microsocks started on
# ephemeral ports, a private certificate authority and a small HTTPS server.
add_library(alpha_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/proxy_servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_pki.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_test_server.cpp
)
target_include_directories(alpha_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(alpha_test_support
  PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE alpha_warnings)
