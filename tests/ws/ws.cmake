# Stream tests: frame rules and address parsing without a network, then the connection
# and the manager against the simulator, directly and through tinyproxy and microsocks.
add_executable(ws_unit_tests ${CMAKE_CURRENT_LIST_DIR}/stream_parsing_test.cpp)
target_link_libraries(ws_unit_tests PRIVATE alpha_stream GTest::gtest_main alpha_warnings)
gtest_discover_tests(ws_unit_tests DISCOVERY_TIMEOUT 60)

add_executable(ws_stream_tests
    ${CMAKE_CURRENT_LIST_DIR}/websocket_manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ws_connection_test.cpp
)
target_link_libraries(ws_stream_tests PRIVATE
    alpha_stream alpha_sim alpha_test_support GTest::gtest_main alpha_warnings)
gtest_discover_tests(ws_stream_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
