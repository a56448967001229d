# Engine scenarios in virtual time against a scripted exchange.
add_executable(engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/engine_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_core_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_trade_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_cleanup_test.cpp
)
target_link_libraries(engine_tests PRIVATE alpha_engine GTest::gtest_main GTest::gmock
  alpha_warnings)
gtest_discover_tests(engine_tests DISCOVERY_TIMEOUT 60)

# The engine with its real clients against the simulator over loopback TLS.
if(TARGET alpha_sim AND TARGET alpha_engine_factory)
  add_executable(engine_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/engine_e2e_test.cpp)
  target_link_libraries(engine_e2e_tests PRIVATE alpha_engine_factory alpha_sim
    GTest::gtest_main GTest::gmock alpha_warnings)
  gtest_discover_tests(engine_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()
