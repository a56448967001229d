add_executable(common_tests
  ${CMAKE_CURRENT_LIST_DIR}/decimal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bot_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_parser_test.cpp
)
target_link_libraries(common_tests PRIVATE alpha_core_base GTest::gtest_main GTest::gmock alpha_warnings)
gtest_discover_tests(common_tests DISCOVERY_TIMEOUT 60)
