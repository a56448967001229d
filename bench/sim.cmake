# Throughput of the exchange simulator: REST requests and stream frames per second.
add_executable(sim_bench
  ${CMAKE_CURRENT_LIST_DIR}/sim_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/sim/tls_test_client.cpp
)
target_include_directories(sim_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/sim)
target_link_libraries(sim_bench PRIVATE alpha_sim OpenSSL::SSL OpenSSL::Crypto
  benchmark::benchmark alpha_warnings)
