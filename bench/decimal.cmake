add_executable(decimal_bench ${CMAKE_CURRENT_LIST_DIR}/decimal_bench.cpp)
target_link_libraries(decimal_bench PRIVATE alpha_common benchmark::benchmark alpha_warnings)
