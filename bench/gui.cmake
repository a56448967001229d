# The window's log view and token search.
if(ALPHA_BUILD_GUI)
  add_executable(gui_bench ${CMAKE_CURRENT_LIST_DIR}/gui_bench.cpp)
  target_link_libraries(gui_bench PRIVATE alpha_gui benchmark::benchmark alpha_warnings)
endif()
