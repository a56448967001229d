# HTTP client against a local HTTPS server and real proxies.
add_executable(http_client_tests ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp)
target_link_libraries(http_client_tests PRIVATE alpha_http alpha_test_support
  GTest::gtest_main GTest::gmock alpha_warnings)
gtest_discover_tests(http_client_tests DISCOVERY_TIMEOUT 60)

# REST client and verification handler over a scripted transport.
add_executable(api_client_tests
  ${CMAKE_CURRENT_LIST_DIR}/api_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verification_handler_test.cpp
)
target_link_libraries(api_client_tests PRIVATE alpha_api GTest::gtest_main GTest::gmock
  alpha_warnings)
gtest_discover_tests(api_client_tests DISCOVERY_TIMEOUT 60)

# Against the exchange simulator over TLS, directly and through real proxies.
if(TARGET alpha_sim)
  add_executable(rest_integration_tests ${CMAKE_CURRENT_LIST_DIR}/api_integration_test.cpp)
  target_link_libraries(rest_integration_tests PRIVATE alpha_api alpha_sim alpha_test_support
    GTest::gtest_main GTest::gmock alpha_warnings)
  gtest_discover_tests(rest_integration_tests DISCOVERY_TIMEOUT 60)
endif()
