# place_order round trips against the simulator: kept-alive connections against a new
# connection per call.
if(TARGET alpha_sim)
  add_executable(rest_bench ${CMAKE_CURRENT_LIST_DIR}/rest_bench.cpp)
  target_link_libraries(rest_bench PRIVATE alpha_api alpha_sim benchmark::benchmark
    alpha_warnings)
endif()
