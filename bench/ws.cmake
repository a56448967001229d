# Stream throughput from the simulator's public stream into the price queue.
add_executable(ws_bench ${CMAKE_CURRENT_LIST_DIR}/ws_bench.cpp)
target_link_libraries(ws_bench PRIVATE alpha_stream alpha_sim benchmark::benchmark alpha_warnings)
