# Front-end logic without widgets: parser, config file, session import, clock sync.
add_executable(frontend_logic_tests
  ${CMAKE_CURRENT_LIST_DIR}/header_parser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_import_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock_sync_test.cpp
)
target_include_directories(frontend_logic_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(frontend_logic_tests PRIVATE alpha_frontend_logic alpha_test_support
  GTest::gtest_main GTest::gmock alpha_warnings)
gtest_discover_tests(frontend_logic_tests DISCOVERY_TIMEOUT 60)

# Start-up loading, import and proxy check against the simulator and real proxies.
if(TARGET alpha_sim)
  add_executable(frontend_sim_tests ${CMAKE_CURRENT_LIST_DIR}/startup_sim_test.cpp)
  target_include_directories(frontend_sim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(frontend_sim_tests PRIVATE alpha_frontend_logic alpha_sim
    alpha_test_support GTest::gtest_main GTest::gmock alpha_warnings)
  gtest_discover_tests(frontend_sim_tests DISCOVERY_TIMEOUT 60)
endif()
