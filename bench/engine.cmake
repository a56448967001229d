# The engine's own time per cycle against the simulator (instant fills, no pause),
# beyond the 0.5 s wait before the first sell.
if(TARGET alpha_sim AND TARGET alpha_engine_factory)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE alpha_engine_factory alpha_sim benchmark::benchmark
    alpha_warnings)
endif()
