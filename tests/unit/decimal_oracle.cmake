# Differential test against /usr/bin/python3's decimal module. One ctest entry runs
# the whole binary so that Python starts once.
add_executable(decimal_oracle_test ${CMAKE_CURRENT_LIST_DIR}/decimal_oracle_test.cpp)
target_link_libraries(decimal_oracle_test PRIVATE alpha_common GTest::gtest_main alpha_warnings)
add_test(NAME decimal_oracle COMMAND decimal_oracle_test)
