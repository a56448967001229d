# The simulator's own tests: a plain OpenSSL client (and curl) against it over loopback TLS.
add_library(alpha_sim_test_client STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_test_client.cpp)
target_include_directories(alpha_sim_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(alpha_sim_test_client PUBLIC OpenSSL::SSL OpenSSL::Crypto PRIVATE alpha_warnings)

add_executable(sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/sim_rest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_ledger_test.cpp
)
target_link_libraries(sim_tests PRIVATE alpha_sim alpha_sim_test_client PkgConfig::OATH
  GTest::gtest_main alpha_warnings)
gtest_discover_tests(sim_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
